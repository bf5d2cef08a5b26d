// FftResampler: each unit of fft_in samples is zero-padded to twice its size, filtered by the
// spectrum of a windowed sinc, and turned back at the output rate by an inverse FFT of twice
// fft_out; the second half overlaps the next unit.
#include "audio/resampler.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numeric>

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

} // namespace

ResamplerPlan plan_capture_resampler(std::uint32_t rate_in, std::uint32_t rate_out)
{
    ResamplerPlan plan;
    plan.block = std::max<std::size_t>(rate_in / 50, 64);
    plan.sub_chunks = std::max<std::size_t>(1, plan.block / 256);
    if (rate_in == 0 || rate_out == 0)
        return plan;
    std::size_t g = std::gcd(rate_in, rate_out);
    std::size_t m = rate_in / g;
    std::size_t wanted = plan.block / plan.sub_chunks;
    std::size_t count = std::max<std::size_t>(1, (wanted + m - 1) / m);
    plan.fft_in = count * rate_in / g;
    plan.fft_out = count * rate_out / g;
    plan.delay = plan.fft_out / 2;
    return plan;
}

Result<std::unique_ptr<FftResampler>> FftResampler::create(std::uint32_t rate_in, std::uint32_t rate_out, std::size_t block, std::size_t sub_chunks)
{
    if (rate_in == 0 || rate_out == 0)
        return Error(format("sample rates must be greater than zero (input {} Hz, output {} Hz)", rate_in, rate_out));
    if (block == 0 || sub_chunks == 0 || sub_chunks > block)
        return Error(format("invalid block of {} samples in {} sub-chunk(s)", block, sub_chunks));
    std::size_t g = std::gcd(rate_in, rate_out);
    std::size_t m = rate_in / g;
    std::size_t count = std::max<std::size_t>(1, (block / sub_chunks + m - 1) / m);

    std::unique_ptr<FftResampler> r(new FftResampler());
    r->m_block = block;
    r->m_fft_in = count * rate_in / g;
    r->m_fft_out = count * rate_out / g;
    const std::size_t fin = r->m_fft_in, fout = r->m_fft_out;

    r->m_forward = kiss_fftr_alloc(static_cast<int>(2 * fin), 0, nullptr, nullptr);
    r->m_inverse = kiss_fftr_alloc(static_cast<int>(2 * fout), 1, nullptr, nullptr);
    if (!r->m_forward || !r->m_inverse)
        return Error(format("cannot plan FFTs of {} and {} points", 2 * fin, 2 * fout));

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
    kiss_fftr(r->m_forward, filter.data(), spectrum.data());
    r->m_filter_re.resize(fin + 1);
    r->m_filter_im.resize(fin + 1);
    for (std::size_t k = 0; k <= fin; ++k) {
        r->m_filter_re[k] = spectrum[k].r;
        r->m_filter_im[k] = spectrum[k].i;
    }

    r->m_saved.reserve(fin + block);
    r->m_time_in.assign(2 * fin, 0.0f);
    r->m_time_out.assign(2 * fout, 0.0f);
    r->m_overlap.assign(fout, 0.0f);
    r->m_spec_in.assign(2 * (fin + 1), 0.0f);
    r->m_spec_out.assign(2 * (fout + 1), 0.0f);
    return r;
}

FftResampler::~FftResampler()
{
    kiss_fftr_free(m_forward);
    kiss_fftr_free(m_inverse);
}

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
    const std::size_t fin = m_fft_in, fout = m_fft_out;
    std::copy(unit, unit + fin, m_time_in.begin());
    std::fill(m_time_in.begin() + static_cast<std::ptrdiff_t>(fin), m_time_in.end(), 0.0f);
    auto* spec_in = reinterpret_cast<kiss_fft_cpx*>(m_spec_in.data());
    auto* spec_out = reinterpret_cast<kiss_fft_cpx*>(m_spec_out.data());
    kiss_fftr(m_forward, m_time_in.data(), spec_in);

    // Bins that exist at both rates; above them the output spectrum stays empty.
    const std::size_t kept = fin < fout ? fin + 1 : fout;
    for (std::size_t k = 0; k < kept; ++k) {
        float re = spec_in[k].r, im = spec_in[k].i;
        spec_out[k].r = re * m_filter_re[k] - im * m_filter_im[k];
        spec_out[k].i = re * m_filter_im[k] + im * m_filter_re[k];
    }
    for (std::size_t k = kept; k <= fout; ++k)
        spec_out[k].r = spec_out[k].i = 0.0f;
    kiss_fftri(m_inverse, spec_out, m_time_out.data());

    for (std::size_t n = 0; n < fout; ++n)
        out.push_back(m_time_out[n] + m_overlap[n]);
    std::copy(m_time_out.begin() + static_cast<std::ptrdiff_t>(fout), m_time_out.end(), m_overlap.begin());
}

} // namespace zuvo::audio
