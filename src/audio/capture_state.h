// CaptureState: turns the device's interleaved blocks into 16 kHz mono chunks of 1,600 samples.
// Thread affinity: guarded by the microphone's capture mutex (audio callback, then the final flush).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/chunk_queue.h"
#include "audio/resampler.h"

namespace zuvo::audio {

constexpr std::size_t chunk_samples = 1'600;
constexpr std::uint32_t capture_rate = 16'000;

struct CaptureState {
    std::uint16_t channels = 1;
    std::unique_ptr<FftResampler> resampler; // none at 16,000 Hz
    std::vector<float> resampler_input;
    std::size_t skip = 0;                    // resampler output still to discard
    std::vector<float> pending;              // fewer than chunk_length between calls
    std::size_t chunk_length = chunk_samples;

    // A state for a device rate; fails with the resampler's text when it cannot be made.
    static Result<CaptureState> create(std::uint32_t rate, std::uint16_t channels);
};

// Appends `samples` to `pending` and splits off every full chunk, in order.
std::vector<std::vector<float>> cut_chunks(std::vector<float>& pending, std::size_t chunk_length, std::span<const float> samples);

// 16-bit samples scaled by 2^-15.
std::vector<float> i16_to_f32(std::span<const std::int16_t> samples);

// Mixes to mono, resamples and pushes every completed chunk.
void process_input_block(CaptureState& state, std::span<const float> interleaved, ChunkQueue& queue);

// The resampler's tail (input padded with zeros to one block) and the last partial chunk.
void flush_capture(CaptureState& state, ChunkQueue& queue);

} // namespace zuvo::audio
