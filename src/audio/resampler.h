// FftResampler: synchronous FFT resampler with fixed input blocks and a varying output count.
// Thread affinity: one thread at a time (the capture state's mutex guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"

namespace zuvo::audio {

// How a device rate is resampled to `rate_out`.
struct ResamplerPlan {
    std::size_t block = 0;       // input samples per call
    std::size_t sub_chunks = 0;  // FFT sub-blocks per call
    std::size_t fft_in = 0;      // FFT input size
    std::size_t fft_out = 0;     // FFT output size
    std::size_t delay = 0;       // output samples at the start that belong before the input
};

// 20 ms blocks (at least 64 samples), sub-blocks of about 256 samples.
ResamplerPlan plan_capture_resampler(std::uint32_t rate_in, std::uint32_t rate_out = 16'000);

// Whether the capture plan for `rate_in` stays within the resampler's table bound (FftResampler::create
// refuses the rest, such as 44,056 Hz).
bool capture_rate_resamplable(std::uint32_t rate_in, std::uint32_t rate_out = 16'000);

class FftResampler {
public:
    // One channel, overlap-add over windowed-sinc filtering in the frequency domain.
    static Result<std::unique_ptr<FftResampler>> create(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t block, std::size_t sub_chunks);
    ~FftResampler();
    FftResampler(const FftResampler&) = delete;
    FftResampler& operator=(const FftResampler&) = delete;

    std::size_t input_frames_next() const { return m_block; }
    std::size_t output_delay() const { return m_fft_out / 2; }
    std::size_t fft_size_in() const { return m_fft_in; }
    std::size_t fft_size_out() const { return m_fft_out; }

    // Takes exactly input_frames_next() samples and appends what is ready to `out`.
    Result<void> process(const float* input, std::size_t count, std::vector<float>& out);

private:
    FftResampler() = default;
    void process_unit(const float* unit, std::vector<float>& out);

    std::size_t m_block = 0;
    std::size_t m_fft_in = 0;
    std::size_t m_fft_out = 0;
    std::vector<float> m_filter_re, m_filter_im; // spectrum of the filter, m_fft_in + 1 bins
    std::vector<float> m_unit_map;               // fin rows of 2 fout: a unit's output per input sample
    std::vector<float> m_saved;                  // input not yet filling one FFT unit
    std::vector<float> m_time_out, m_overlap;
};

} // namespace zuvo::audio
