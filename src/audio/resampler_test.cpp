// Resampler: the block and FFT table of the capture rates, level, alignment and anti-aliasing.
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zuvo::audio {
namespace {

TEST(Resampler, PlanMatchesTheCaptureTable)
{
    struct Row { std::uint32_t rate; std::size_t block, sub, fin, fout, skip; };
    // The sizes follow from the rate alone. At 48,000 Hz the ratio to 16,000 reduces to 3:1 and a
    // sub-chunk is 960 / 3 = 320 samples, so 107 multiples of 3 cover it: 321 in, 107 out, and a
    // skip of 107 / 2 = 53. At 44,100 Hz a single multiple of 441 already exceeds the 294 needed.
    const Row rows[] = {
        {8000, 160, 1, 160, 320, 160}, {22050, 441, 1, 441, 320, 160}, {24000, 480, 1, 480, 320, 160},
        {32000, 640, 2, 320, 160, 80}, {44100, 882, 3, 441, 160, 80}, {48000, 960, 3, 321, 107, 53},
        {96000, 1920, 7, 276, 46, 23},
    };
    for (const auto& row : rows) {
        auto plan = plan_capture_resampler(row.rate);
        EXPECT_EQ(plan.block, row.block) << row.rate;
        EXPECT_EQ(plan.sub_chunks, row.sub) << row.rate;
        auto r = FftResampler::create(row.rate, 16'000, plan.block, plan.sub_chunks);
        // Must stop the test here, since the next lines dereference the result.
        ASSERT_TRUE(r.ok()) << row.rate;
        EXPECT_EQ((*r)->fft_size_in(), row.fin) << row.rate;
        EXPECT_EQ((*r)->fft_size_out(), row.fout) << row.rate;
        EXPECT_EQ((*r)->output_delay(), row.skip) << row.rate;
        EXPECT_EQ(plan.delay, row.skip) << row.rate;
    }
    EXPECT_FALSE(FftResampler::create(0, 16'000, 64, 1).ok());
}

TEST(Resampler, ResamplableRatesAreExactlyTheOnesCreateAccepts)
{
    // 44,056 Hz shares only a divisor of 8 with 16,000, giving sizes 5,507 and 2,000 and a map of
    // 22,028,000 floats, far over the 1,048,576 bound. 11,025 Hz needs 564,480 and passes.
    for (std::uint32_t rate : {8000u, 11025u, 16000u, 44100u, 48000u, 96000u, 44056u, 47999u, 0u}) {
        auto plan = plan_capture_resampler(rate);
        bool created = rate > 0 && FftResampler::create(rate, 16'000, plan.block, plan.sub_chunks).ok();
        EXPECT_EQ(capture_rate_resamplable(rate), created) << rate;
    }
    EXPECT_FALSE(capture_rate_resamplable(44'056));
    EXPECT_TRUE(capture_rate_resamplable(48'000));
}

// Resamples `seconds` of a sine at `freq` from `rate`, dropping the output delay.
std::vector<float> resample_sine(std::uint32_t rate, double freq, double amplitude, double seconds, std::size_t* calls_out = nullptr)
{
    auto plan = plan_capture_resampler(rate);
    auto r = std::move(FftResampler::create(rate, 16'000, plan.block, plan.sub_chunks)).value();
    std::vector<float> out, block(plan.block);
    std::size_t total = static_cast<std::size_t>(seconds * rate), n = 0, calls = 0;
    std::vector<std::size_t> counts;
    // Only whole blocks are fed, because process refuses any other count; a remainder of `total`
    // is dropped.
    while (n + plan.block <= total) {
        // n runs on across blocks, so the sine has no phase jump at a block edge.
        for (std::size_t i = 0; i < plan.block; ++i, ++n)
            block[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * static_cast<double>(n) / rate));
        EXPECT_TRUE(r->process(block.data(), block.size(), out).ok());
        ++calls;
    }
    if (calls_out)
        *calls_out = calls;
    // With the delay removed, out[i] belongs to time i / 16,000 s, which the sample-by-sample
    // comparison relies on.
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r->output_delay()));
    return out;
}

// Covers [from, to); the range must be non-empty and lie within v.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to)
{
    double s = 0;
    for (std::size_t i = from; i < to; ++i)
        s += double(v[i]) * v[i];
    return std::sqrt(s / double(to - from));
}

TEST(Resampler, InBandSineKeepsLevelAndTimeAtEveryRate)
{
    for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
        auto out = resample_sine(rate, 1000.0, 0.5, 1.0);
        // The loop below indexes up to 11,999, so a shorter output has to end the test first.
        ASSERT_GT(out.size(), 12'000u) << rate;
        // After the filter has filled, the output is the same sine sampled at 16 kHz.
        double worst = 0;
        for (std::size_t i = 1000; i < 12'000; ++i)
            worst = std::max(worst, std::abs(out[i] - 0.5 * std::sin(2 * M_PI * 1000.0 * double(i) / 16'000)));
        // Tight enough to catch misalignment: one sample of shift at 1 kHz is a sixteenth of a
        // cycle, an error of up to about 0.19.
        EXPECT_LT(worst, 0.01) << rate;
        EXPECT_NEAR(rms(out, 1000, 12'000), 0.5 / std::sqrt(2.0), 0.005) << rate;
    }
}

TEST(Resampler, OutOfBandToneIsSuppressed)
{
    // Each tone lies above the output's 8 kHz Nyquist limit and would fold back into the band if
    // it got through: 12 kHz to 4 kHz, 10 kHz to 6 kHz, 20 kHz to 4 kHz.
    for (auto [rate, freq] : {std::pair {48000u, 12'000.0}, {44100u, 10'000.0}, {96000u, 20'000.0}}) {
        auto out = resample_sine(rate, freq, 0.5, 1.0);
        EXPECT_LT(rms(out, 1000, 12'000), 0.5 / std::sqrt(2.0) * 1e-3) << rate; // below -60 dB
    }
}

TEST(Resampler, ThreeToOneAveragesOneThirdOfTheInput)
{
    std::size_t calls = 0;
    auto out = resample_sine(48000, 440.0, 0.1, 2.0, &calls);
    EXPECT_EQ(calls, 100u);
    // 96,000 input samples: 299 units of 321 with 321*299 = 95,979 used, 107 outputs each.
    EXPECT_EQ(out.size() + 53, 299u * 107u);
}

} // namespace
} // namespace zuvo::audio
