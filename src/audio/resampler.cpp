// FftResampler: each unit of fft_in samples is zero-padded to twice its size, filtered by the
// spectrum of a windowed sinc, and turned back at the output rate by an inverse FFT of twice
// fft_out; the second half overlaps the next unit. That chain is one fixed linear map per unit:
// it is run once per input position when the resampler is made, and each unit then costs one
// vectorisable multiply-add per (input, output) pair instead of two FFTs whose sizes have large
// prime factors (107 at 48 kHz), which the FFT library handles slowly.
#include "audio/resampler.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <utility>

#include "common/format.h"

namespace zuvo::audio {

namespace {

constexpr double pi = 3.14159265358979323846;

double sinc(double x)
{
    if (x == 0.0)
        return 1.0;
    return std::sin(pi * x) / (pi * x);
}

// The 4-term Blackman-Harris window of `size` points, squared, at position x (0 outside).
double window(double x, std::size_t size)
{
    if (x < 0.0 || x > static_cast<double>(size))
        return 0.0;
    double t = 2.0 * pi * x / static_cast<double>(size);
    double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    return w * w;
}

// The most floats a unit's map may hold (4 MB); the common device rates need at most 564,480 (11,025 Hz).
constexpr std::size_t max_unit_map = std::size_t(1) << 20;

// FFT input and output sizes: whole multiples of the rates' reduced ratio, about one sub-block long.
std::pair<std::size_t, std::size_t> fft_sizes(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t block, std::size_t sub_chunks)
{
    std::size_t g = std::gcd(rate_in, rate_out);
    std::size_t m = rate_in / g;
    std::size_t count = std::max<std::size_t>(1, (block / sub_chunks + m - 1) / m);
    return {count * rate_in / g, count * rate_out / g};
}

} // namespace

ResamplerPlan plan_capture_resampler(std::uint32_t rate_in, std::uint32_t rate_out)
{
    ResamplerPlan plan;
    plan.block = std::max<std::size_t>(rate_in / 50, 64);
    plan.sub_chunks = std::max<std::size_t>(1, plan.block / 256);
    if (rate_in == 0 || rate_out == 0)
        return plan;
    std::tie(plan.fft_in, plan.fft_out) = fft_sizes(rate_in, rate_out, plan.block, plan.sub_chunks);
    plan.delay = plan.fft_out / 2;
    return plan;
}

bool capture_rate_resamplable(std::uint32_t rate_in, std::uint32_t rate_out)
{
    if (rate_in == 0 || rate_out == 0)
        return false;
    auto plan = plan_capture_resampler(rate_in, rate_out);
    return plan.fft_in * 2 * plan.fft_out <= max_unit_map;
}

Result<std::unique_ptr<FftResampler>> FftResampler::create(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t block, std::size_t sub_chunks)
{
    if (rate_in == 0 || rate_out == 0)
        return Error(format("sample rates must be greater than zero (input {} Hz, output {} Hz)", rate_in, rate_out));
    if (block == 0 || sub_chunks == 0 || sub_chunks > block)
        return Error(format("invalid block of {} samples in {} sub-chunk(s)", block, sub_chunks));
    const auto [fin, fout] = fft_sizes(rate_in, rate_out, block, sub_chunks);
    // Rates that share only a small divisor with the output rate make units as long as the rates
    // themselves (47,999 Hz: 47,999 in, 16,000 out), whose map would take gigabytes and hours.
    if (fin * 2 * fout > max_unit_map)
        return Error(format("{} Hz cannot be resampled to {} Hz: the FFT sizes would be {} and {}", rate_in, rate_out, fin, fout));

    std::unique_ptr<FftResampler> r(new FftResampler());
    r->m_block = block;
    r->m_fft_in = fin;
    r->m_fft_out = fout;

    kiss_fftr_cfg forward = kiss_fftr_alloc(static_cast<int>(2 * fin), 0, nullptr, nullptr);
    if (!forward)
        return Error(format("cannot plan an FFT of {} points", 2 * fin));

    // Cut-off relative to the input's Nyquist frequency: half the filter's transition band
    // (about 16 bins wide for this window) below the lower of the two Nyquist frequencies.
    const double narrow = static_cast<double>(std::min(fin, fout));
    const double cutoff = std::max(0.05, (narrow - 16.0) / static_cast<double>(fin));
    // Centred where it delays the output by exactly fout / 2 samples, the delay the capture skips;
    // for odd sizes that is a fraction of an input sample off the middle.
    const double centre = static_cast<double>(fout / 2) * static_cast<double>(fin) / static_cast<double>(fout);
    std::vector<double> taps(fin);
    double sum = 0;
    for (std::size_t n = 0; n < fin; ++n) {
        double x = static_cast<double>(n) - centre;
        taps[n] = window(x + static_cast<double>(fin) / 2.0, fin) * sinc(x * cutoff);
        sum += taps[n];
    }
    // Unit gain at DC; the 1/(2 fin) makes the unscaled inverse FFT come out at the input's scale.
    std::vector<float> filter(2 * fin, 0.0f);
    for (std::size_t n = 0; n < fin; ++n)
        filter[n] = static_cast<float>(taps[n] / sum / static_cast<double>(2 * fin));
    std::vector<kiss_fft_cpx> spectrum(fin + 1);
    kiss_fftr(forward, filter.data(), spectrum.data());
    kiss_fftr_free(forward);
    r->m_filter_re.resize(fin + 1);
    r->m_filter_im.resize(fin + 1);
    for (std::size_t k = 0; k <= fin; ++k) {
        r->m_filter_re[k] = spectrum[k].r;
        r->m_filter_im[k] = spectrum[k].i;
    }

    r->m_saved.reserve(fin + block);
    r->m_time_out.assign(2 * fout, 0.0f);
    r->m_overlap.assign(fout, 0.0f);

    // The map, by the transforms written out: an impulse at n has the spectrum e^(-i pi k n / fin);
    // filtered and kept below `kept`, the real inverse transform of 2 fout points gives its outputs.
    // Both exponentials repeat with period 2 fin and 2 fout, so two small tables serve every term.
    const std::size_t kept = fin < fout ? fin + 1 : fout;
    std::vector<double> cos_in(2 * fin), sin_in(2 * fin), cos_out(2 * fout), sin_out(2 * fout);
    for (std::size_t j = 0; j < 2 * fin; ++j) {
        cos_in[j] = std::cos(pi * static_cast<double>(j) / static_cast<double>(fin));
        sin_in[j] = std::sin(pi * static_cast<double>(j) / static_cast<double>(fin));
    }
    for (std::size_t j = 0; j < 2 * fout; ++j) {
        cos_out[j] = std::cos(pi * static_cast<double>(j) / static_cast<double>(fout));
        sin_out[j] = std::sin(pi * static_cast<double>(j) / static_cast<double>(fout));
    }
    r->m_unit_map.assign(fin * 2 * fout, 0.0f);
    std::vector<double> y_re(kept), y_im(kept), column(2 * fout);
    for (std::size_t n = 0; n < fin; ++n) {
        for (std::size_t k = 0; k < kept; ++k) {
            std::size_t j = (k * n) % (2 * fin);
            double x_re = cos_in[j], x_im = -sin_in[j];
            double weight = (k == 0 || k == fout) ? 1.0 : 2.0; // the mirrored half of a real signal's spectrum
            y_re[k] = weight * (x_re * r->m_filter_re[k] - x_im * r->m_filter_im[k]);
            y_im[k] = weight * (x_re * r->m_filter_im[k] + x_im * r->m_filter_re[k]);
        }
        std::fill(column.begin(), column.end(), 0.0);
        for (std::size_t k = 0; k < kept; ++k) {
            if (k == 0 || k == fout)
                y_im[k] = 0.0; // the real transform ignores these imaginary parts
            std::size_t j = 0;
            for (std::size_t m = 0; m < 2 * fout; ++m) {
                column[m] += y_re[k] * cos_out[j] - y_im[k] * sin_out[j];
                j += k;
                if (j >= 2 * fout)
                    j -= 2 * fout;
            }
        }
        for (std::size_t m = 0; m < 2 * fout; ++m)
            r->m_unit_map[n * 2 * fout + m] = static_cast<float>(column[m]);
    }
    return r;
}

FftResampler::~FftResampler() = default;

Result<void> FftResampler::process(const float* input, std::size_t count, std::vector<float>& out)
{
    if (count != m_block)
        return Error(format("expected {} input samples, got {}", m_block, count));
    m_saved.insert(m_saved.end(), input, input + count);
    std::size_t used = 0;
    while (m_saved.size() - used >= m_fft_in) {
        process_unit(m_saved.data() + used, out);
        used += m_fft_in;
    }
    m_saved.erase(m_saved.begin(), m_saved.begin() + static_cast<std::ptrdiff_t>(used));
    return success();
}

void FftResampler::process_unit(const float* unit, std::vector<float>& out)
{
    const std::size_t fin = m_fft_in, fout = m_fft_out, width = 2 * fout;
    float* acc = m_time_out.data();
    std::fill(m_time_out.begin(), m_time_out.end(), 0.0f);
    const float* row = m_unit_map.data();
    for (std::size_t n = 0; n < fin; ++n, row += width) {
        const float x = unit[n];
        if (x == 0.0f)
            continue;
        for (std::size_t m = 0; m < width; ++m)
            acc[m] += x * row[m];
    }
    for (std::size_t n = 0; n < fout; ++n)
        out.push_back(acc[n] + m_overlap[n]);
    std::copy(m_time_out.begin() + static_cast<std::ptrdiff_t>(fout), m_time_out.end(), m_overlap.begin());
}

} // namespace zuvo::audio
