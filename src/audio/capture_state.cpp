// CaptureState: channel mixing, resampling with its delay skipped, and chunking.
#include "audio/capture_state.h"

#include "common/format.h"

namespace zuvo::audio {

// Turns interleaved device blocks into mono chunks in three stages: channels are averaged, a
// resampler runs when the device rate differs from capture_rate, and the result is cut into fixed
// lengths and queued. CaptureState carries what is left over between calls: input short of one
// resampler block, delay output still to discard, and samples short of a chunk.
// process_input_block runs for each device block and flush_capture at the end, when both
// remainders must go out. Nothing here locks, so the caller must keep calls on one state from
// overlapping.
Result<CaptureState> CaptureState::create(std::uint32_t rate, std::uint16_t channels)
{
    CaptureState state;
    state.channels = channels;
    if (rate != capture_rate) {
        auto plan = plan_capture_resampler(rate, capture_rate);
        auto resampler = FftResampler::create(rate, capture_rate, plan.block, plan.sub_chunks);
        if (!resampler.ok())
            return resampler.error();
        state.resampler = std::move(resampler).value();
        state.skip = state.resampler->output_delay();
    }
    state.pending.reserve(2 * chunk_samples);
    return state;
}

// With 1,000 samples pending and 3,000 new ones at length 1,600, two chunks come out and 800
// samples stay. chunk_length must be above zero, or the loop would never end.
std::vector<std::vector<float>> cut_chunks(std::vector<float>& pending, std::size_t chunk_length, std::span<const float> samples)
{
    pending.insert(pending.end(), samples.begin(), samples.end());
    std::vector<std::vector<float>> chunks;
    std::size_t at = 0;
    while (pending.size() - at >= chunk_length) {
        chunks.emplace_back(pending.begin() + static_cast<std::ptrdiff_t>(at), pending.begin() + static_cast<std::ptrdiff_t>(at + chunk_length));
        at += chunk_length;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return chunks;
}

std::vector<float> i16_to_f32(std::span<const std::int16_t> samples)
{
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    return out;
}

namespace {

std::vector<float> to_mono(std::span<const float> interleaved, std::uint16_t channels)
{
    if (channels == 0)
        return {};
    if (channels == 1)
        return {interleaved.begin(), interleaved.end()};
    // Integer division drops an incomplete last frame: 7 samples in 2 channels give 3 frames.
    std::size_t frames = interleaved.size() / channels;
    std::vector<float> mono(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c)
            sum += interleaved[f * channels + c];
        mono[f] = sum / static_cast<float>(channels);
    }
    return mono;
}

// Keeps what follows the resampler's delay.
void append_after_skip(CaptureState& state, const std::vector<float>& produced, std::vector<float>& out)
{
    // A skip of 53 against 107 produced samples keeps 54 and leaves skip at 0; output shorter than
    // skip is dropped whole and the rest is taken from later output.
    std::size_t drop = std::min(produced.size(), state.skip);
    state.skip -= drop;
    out.insert(out.end(), produced.begin() + static_cast<std::ptrdiff_t>(drop), produced.end());
}

void push_chunks(CaptureState& state, std::span<const float> samples, ChunkQueue& queue)
{
    for (auto& chunk : cut_chunks(state.pending, state.chunk_length, samples))
        queue.push(QueueItem::audio(std::move(chunk)));
}

AudioError resampler_error(const std::string& text) { return {AudioErrorKind::UnsupportedFormat, format("resampler: {}", text)}; }

} // namespace

void process_input_block(CaptureState& state, std::span<const float> interleaved, ChunkQueue& queue)
{
    std::vector<float> mono = to_mono(interleaved, state.channels);
    if (!state.resampler) {
        push_chunks(state, mono, queue);
        return;
    }
    state.resampler_input.insert(state.resampler_input.end(), mono.begin(), mono.end());
    const std::size_t block = state.resampler->input_frames_next();
    std::vector<float> out, produced;
    std::size_t used = 0;
    while (state.resampler_input.size() - used >= block) {
        produced.clear();
        auto r = state.resampler->process(state.resampler_input.data() + used, block, produced);
        // Advanced before the result is checked, so a block that fails is erased as well and not
        // fed again on the next call.
        used += block;
        if (!r.ok()) {
            state.resampler_input.erase(state.resampler_input.begin(), state.resampler_input.begin() + static_cast<std::ptrdiff_t>(used));
            queue.push(QueueItem::error(resampler_error(r.error_text())));
            return;
        }
        append_after_skip(state, produced, out);
    }
    state.resampler_input.erase(state.resampler_input.begin(), state.resampler_input.begin() + static_cast<std::ptrdiff_t>(used));
    push_chunks(state, out, queue);
}

void flush_capture(CaptureState& state, ChunkQueue& queue)
{
    // Without leftover input there is nothing to pad, so a recording that received no audio does
    // not produce a block of resampled silence.
    if (state.resampler && !state.resampler_input.empty()) {
        std::vector<float> input;
        input.swap(state.resampler_input);
        // process_input_block leaves less than one block behind, so this only grows the buffer.
        input.resize(state.resampler->input_frames_next(), 0.0f);
        std::vector<float> produced, out;
        auto r = state.resampler->process(input.data(), input.size(), produced);
        if (!r.ok()) {
            queue.push(QueueItem::error(resampler_error(r.error_text())));
        } else {
            append_after_skip(state, produced, out);
            push_chunks(state, out, queue);
        }
    }
    // Runs even after a resampler error, so samples already converted still go out; the check
    // keeps empty chunks out of the queue.
    if (!state.pending.empty()) {
        std::vector<float> last;
        last.swap(state.pending);
        queue.push(QueueItem::audio(std::move(last)));
    }
}

} // namespace zuvo::audio
