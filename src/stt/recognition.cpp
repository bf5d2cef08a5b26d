// The live recognition run: decoding chunks, segment ends, the flush and the summary line.
#include "stt/recognition.h"

#include <chrono>

#include "common/log.h"
#include "desktop/app.h"
#include "stt/transcript.h"

namespace zuvo::stt {

namespace {

constexpr const char* k_log_target = "app_lib::stt::commands";

// Calls back(), which is undefined on an empty string, so the caller must rule that out first, as
// close_segment does.
bool ends_sentence(const std::string& text)
{
    char last = text.back();
    return last == '.' || last == '!' || last == '?';
}

// Turns the recogniser's text into one final event and moves the numbering on. With
// next_segment_id 0, a normalised "hello there" goes out as id 0, "hello there.", and the next
// final gets id 1.
void close_segment(StreamDecoder& decoder, const std::string& raw_text)
{
    std::string text = normalize_transcript(raw_text);
    // Cleared even when no final follows. Otherwise a new segment starting with the same words as
    // the old one's last partial would have its first partial suppressed in decode_chunk.
    decoder.last_partial.clear();
    // A silent segment emits nothing and uses up no id, so the ids of the finals stay consecutive.
    if (text.empty())
        return;
    if (!ends_sentence(text))
        text += '.';
    decoder.emit(SttFinal {decoder.next_segment_id, std::move(text)});
    ++decoder.next_segment_id;
    ++decoder.segment_count;
}

} // namespace

std::string stt_event_name(const SttEvent& event)
{
    return std::holds_alternative<SttPartial>(event) ? "stt:partial" : "stt:final";
}

OrderedJson stt_event_payload(const SttEvent& event)
{
    OrderedJson payload = OrderedJson::object();
    if (const auto* partial = std::get_if<SttPartial>(&event)) {
        payload["text"] = partial->text;
    } else {
        const auto& final = std::get<SttFinal>(event);
        payload["id"] = final.id;
        payload["text"] = final.text;
    }
    return payload;
}

void emit_stt_event(desktop::App& app, const SttEvent& event)
{
    // An exception let out here would unwind through run_recognition and skip the flush and the
    // closing of the stream.
    try {
        app.emit(stt_event_name(event), dump(stt_event_payload(event)));
    } catch (...) {
    }
}

// The recogniser must not be null, as it is used at once. It is stored before the stream is
// created, so a caller that gets false still calls close to release it.
bool StreamDecoder::open(std::shared_ptr<StreamRecognizer> shared, SttEmitter emitter)
{
    recognizer = std::move(shared);
    emit = std::move(emitter);
    stream = recognizer->create_stream();
    return stream != nullptr;
}

void StreamDecoder::close()
{
    // A second close does nothing, because the first one drops the recogniser.
    if (recognizer)
        recognizer->destroy_stream(stream);
    stream = nullptr;
    recognizer.reset();
}

void decode_chunk(StreamDecoder& decoder, std::span<const float> samples)
{
    auto started = std::chrono::steady_clock::now();
    const StreamRecognizer& recognizer = *decoder.recognizer;
    recognizer.accept(decoder.stream, samples);
    recognizer.decode_ready(decoder.stream);
    std::string raw = recognizer.text(decoder.stream);
    // At an endpoint the text goes out as a final instead of a partial, and no latency is recorded
    // for that chunk.
    if (recognizer.is_endpoint(decoder.stream)) {
        close_segment(decoder, raw);
        // The reset comes after the text was read, since it discards the hypothesis and starts the
        // next segment afresh.
        recognizer.reset(decoder.stream);
        return;
    }
    std::string text = normalize_transcript(raw);
    // Most chunks need not change the hypothesis; a repeat sends no event and adds no latency
    // sample.
    if (text.empty() || text == decoder.last_partial)
        return;
    decoder.last_partial = text;
    decoder.emit(SttPartial {std::move(text)});
    // Measured after the emit, so the time the emitter takes is included.
    auto elapsed = std::chrono::steady_clock::now() - started;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    decoder.partial_latencies_us.push_back(us > 0 ? static_cast<std::uint64_t>(us) : 0);
}

void flush_decoder(StreamDecoder& decoder)
{
    // 16000 zero samples are one second at 16 kHz. They push the last spoken sounds through the
    // model before the input is declared finished.
    static const std::vector<float> silence(16000, 0.0f);
    const StreamRecognizer& recognizer = *decoder.recognizer;
    recognizer.accept(decoder.stream, silence);
    recognizer.input_finished(decoder.stream);
    recognizer.decode_ready(decoder.stream);
    close_segment(decoder, recognizer.text(decoder.stream));
    recognizer.reset(decoder.stream);
}

void log_summary(const StreamDecoder& decoder)
{
    log::info(k_log_target,
              "speech recognition ended: {} segment(s), {} partial update(s), median chunk-to-partial processing "
              "time {} ms",
              decoder.segment_count, decoder.partial_latencies_us.size(),
              median_latency_text(decoder.partial_latencies_us));
}

void run_recognition(SttEmitter emit, std::shared_ptr<StreamRecognizer> recognizer,
                     std::shared_ptr<audio::ChunkQueue> queue, std::shared_ptr<std::atomic<bool>> stop)
{
    StreamDecoder decoder;
    if (!decoder.open(std::move(recognizer), std::move(emit))) {
        log::warn(k_log_target, "could not create a speech recognition stream");
        decoder.close();
        return;
    }
    bool drain = false;
    for (;;) {
        auto item = queue->pop_timeout();
        if (!item) {
            // The stop flag is read only when a pop brings nothing, so audio already queued is
            // decoded before the run ends.
            if (stop->load()) {
                drain = true;
                break;
            }
            continue;
        }
        if (item->is_audio())
            decode_chunk(decoder, item->samples());
        else
            break; // End or Error: flush without reading further
    }
    // A chunk may have arrived between the empty pop and the reading of the flag. This pass takes
    // what is left without waiting and skips items that are not audio.
    if (drain) {
        while (auto item = queue->try_pop()) {
            if (item->is_audio())
                decode_chunk(decoder, item->samples());
        }
    }
    flush_decoder(decoder);
    log_summary(decoder);
    decoder.close();
}

void run_recognition(desktop::App& app, std::shared_ptr<StreamRecognizer> recognizer,
                     std::shared_ptr<audio::ChunkQueue> queue, std::shared_ptr<std::atomic<bool>> stop)
{
    // The lambda keeps a reference to the application, which must therefore outlive the run.
    run_recognition([&app](const SttEvent& event) { emit_stt_event(app, event); }, std::move(recognizer),
                    std::move(queue), std::move(stop));
}

} // namespace zuvo::stt
