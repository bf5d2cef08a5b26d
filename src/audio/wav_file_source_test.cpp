// WAV test source: the format table with its texts, chunking and pacing, End, and a stop mid-file.
#include "audio/wav_file_source.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace zuvo::audio {
namespace {

namespace fs = std::filesystem;

// The defaults describe a valid 16-bit mono file at 16 kHz, so a case names only what it changes.
// Designated initialisers must keep the order of these fields.
struct WavSpec {
    std::uint16_t tag = 1; // 1 PCM, 3 float, 0xFFFE extensible
    std::uint16_t sub_tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 16'000;
    std::uint16_t bits = 16;
    std::vector<std::uint8_t> data;
    std::int64_t declared_extra = 0; // declared data size minus what is written
};

// Low byte first, as WAV requires: 16,000 (0x3E80) is written as 0x80, 0x3E.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); }
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); }

// Builds a complete file in memory: RIFF header, a LIST chunk to skip, the format chunk, then the
// data. Nothing checks that the fields make sense together, which lets cases describe files the
// reader must refuse.
std::vector<std::uint8_t> wav_bytes(const WavSpec& s)
{
    std::vector<std::uint8_t> fmt;
    put16(fmt, s.tag);
    put16(fmt, s.channels);
    put32(fmt, s.rate);
    // Bits are rounded up to whole bytes per channel: 24-bit mono gives 3, and the 4-bit case
    // gives 1.
    std::uint16_t align = static_cast<std::uint16_t>(s.channels * ((s.bits + 7) / 8));
    put32(fmt, s.rate * align);
    put16(fmt, align);
    put16(fmt, s.bits);
    if (s.tag == 0xFFFE) {
        // Size of the extension that follows: 2 + 4 + 2 + 14 = 22 bytes, which brings the format
        // chunk to 40.
        put16(fmt, 22);
        put16(fmt, s.bits);
        put32(fmt, 4);
        put16(fmt, s.sub_tag);
        const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), tail, tail + 14);
    }
    std::vector<std::uint8_t> b {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // A chunk the reader must step over, with an odd size and its pad byte.
    b.insert(b.end(), {'L', 'I', 'S', 'T'});
    // The declared size leaves out the pad byte, so 3 is written although four bytes follow.
    put32(b, 3);
    b.insert(b.end(), {'a', 'b', 'c', 0});
    b.insert(b.end(), {'f', 'm', 't', ' '});
    put32(b, static_cast<std::uint32_t>(fmt.size()));
    b.insert(b.end(), fmt.begin(), fmt.end());
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    // Only the declared size shifts, not the bytes written: 4 bytes of data with an extra of 400
    // claim 404.
    put32(b, static_cast<std::uint32_t>(static_cast<std::int64_t>(s.data.size()) + s.declared_extra));
    b.insert(b.end(), s.data.begin(), s.data.end());
    // Filled in last, when the length is known. It counts the bytes really present after the first
    // 8, so declared_extra does not affect it.
    std::uint32_t riff = static_cast<std::uint32_t>(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);
    return b;
}

// The cast keeps the two's complement bits: -32,768 becomes 0x8000.
std::vector<std::uint8_t> i16_data(const std::vector<std::int16_t>& v)
{
    std::vector<std::uint8_t> b;
    for (auto x : v)
        put16(b, static_cast<std::uint16_t>(x));
    return b;
}

std::vector<std::uint8_t> f32_data(const std::vector<float>& v)
{
    std::vector<std::uint8_t> b;
    for (float x : v) {
        std::uint32_t bits;
        // Copies the bit pattern unchanged, so values such as 1.5 reach the file exactly.
        std::memcpy(&bits, &x, 4);
        put32(b, bits);
    }
    return b;
}

class WavFileSourceTest : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the name, each creating the directory and removing it again.
    fs::path dir = fs::temp_directory_path() / ("zuvo-wav-" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes)
    {
        auto p = dir / name;
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before a source opens it.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return p;
    }
};

// The error kind shows where a file was refused: Other when WavReader::open fails,
// UnsupportedFormat when the header or the samples are rejected afterwards.
TEST_F(WavFileSourceTest, RefusesWhatIsNotSixteenKilohertzMonoIntOrFloat)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        AudioErrorKind kind;
        std::string message; // a prefix for the reader's texts
    };
    std::vector<Case> cases;
    cases.push_back({"44k", wav_bytes({.rate = 44'100, .data = i16_data({1, 2})}), AudioErrorKind::UnsupportedFormat, "expected 16 kHz mono, got 44100 Hz with 1 channel(s)"});
    cases.push_back({"stereo", wav_bytes({.channels = 2, .data = i16_data({1, 2})}), AudioErrorKind::UnsupportedFormat, "expected 16 kHz mono, got 16000 Hz with 2 channel(s)"});
    cases.push_back({"int8", wav_bytes({.bits = 8, .data = {1, 2}}), AudioErrorKind::UnsupportedFormat, "unsupported WAV sample format Int/8-bit"});
    cases.push_back({"int24", wav_bytes({.bits = 24, .data = {1, 2, 3}}), AudioErrorKind::UnsupportedFormat, "unsupported WAV sample format Int/24-bit"});
    cases.push_back({"float64", wav_bytes({.tag = 3, .bits = 64, .data = std::vector<std::uint8_t>(8)}), AudioErrorKind::UnsupportedFormat, "unsupported WAV sample format Float/64-bit"});
    cases.push_back({"ext int24", wav_bytes({.tag = 0xFFFE, .sub_tag = 1, .bits = 24, .data = {1, 2, 3}}), AudioErrorKind::UnsupportedFormat, "unsupported WAV sample format Int/24-bit"});
    cases.push_back({"cut off", wav_bytes({.data = i16_data({1, 2}), .declared_extra = 400}), AudioErrorKind::UnsupportedFormat, "the data chunk is cut off: 4 of 404 bytes present"});
    // Three bytes hold one 16-bit sample and half of another.
    cases.push_back({"odd bytes", wav_bytes({.data = {1, 2, 3}}), AudioErrorKind::UnsupportedFormat, "the data chunk ends inside a sample"});
    cases.push_back({"not riff", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, AudioErrorKind::Other, "cannot open WAV: not a RIFF file"});
    cases.push_back({"adpcm", wav_bytes({.tag = 2, .bits = 4, .data = {1}}), AudioErrorKind::Other, "cannot open WAV: unsupported audio format 2"});
    for (auto& c : cases) {
        WavFileSource source(write(std::string(c.name) + ".wav", c.bytes), [](auto) {}, true);
        auto q = std::make_shared<ChunkQueue>(50);
        auto error = source.start(q);
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->kind, c.kind) << c.name;
        EXPECT_EQ(error->message, c.message) << c.name;
        // A failed start pushes nothing, not even End; the caller learns of it from the return
        // value alone.
        EXPECT_EQ(q->size(), 0u) << c.name;
    }
    WavFileSource missing(dir / "missing.wav", [](auto) {}, true);
    auto q = std::make_shared<ChunkQueue>(50);
    auto error = missing.start(q);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, AudioErrorKind::Other);
    // Compares only the start of the text, because the rest comes from the reader's own open
    // error.
    EXPECT_EQ(error->message.rfind("cannot open WAV: ", 0), 0u) << error->message;
}

TEST_F(WavFileSourceTest, FeedsChunksAtPaceThenEnd)
{
    // 250 ms of audio, chosen so that the third chunk is only half full.
    std::vector<std::int16_t> samples(4'000, 100);
    samples[0] = -32'768;
    // A stop in the middle: the feeder leaves before its next push and sends no End.
    {
        auto q = std::make_shared<ChunkQueue>(50);
        WavFileSource source(write("a.wav", wav_bytes({.data = i16_data(samples)})), sleeping_pacer());
        ASSERT_FALSE(source.start(q).has_value());
        // Once the first chunk is out, the feeder is in or about to enter its 100 ms pause, so the
        // stop lands between two pushes.
        auto first = q->pop_timeout();
        ASSERT_TRUE(first && first->is_audio());
        auto t0 = std::chrono::steady_clock::now();
        source.stop();
        // stop() joins, so it may take what is left of one pause; the limit allows 50 ms on top of
        // that.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
        EXPECT_EQ(q->size(), 0u);
    }

    auto q2 = std::make_shared<ChunkQueue>(50);
    std::vector<std::size_t> at_pause;
    // This pacer runs on the feeder thread and returns without sleeping. It captures q2 and
    // at_pause by reference, so both are declared before the source and must outlive its thread.
    WavFileSource counted(write("c.wav", wav_bytes({.data = i16_data(samples)})), [&](std::chrono::milliseconds d) {
        EXPECT_EQ(d.count(), 100);
        at_pause.push_back(q2->size());
    });
    ASSERT_FALSE(counted.start(q2).has_value());
    // Nobody reads until the feeder is done: the queue then holds three chunks and End.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls the size without popping, since taking an item would change the counts the pacer
    // records. The fourth item is End, pushed after the last pause, so at_pause is complete by
    // then.
    while (q2->size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<QueueItem> items;
    while (auto item = q2->try_pop())
        items.push_back(std::move(*item));
    EXPECT_EQ(at_pause, (std::vector<std::size_t> {1, 2, 3})); // a pause after each chunk, End after the last
    ASSERT_TRUE(items.back().is_end());
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].samples().size(), 1'600u);
    EXPECT_EQ(items[1].samples().size(), 1'600u);
    EXPECT_EQ(items[2].samples().size(), 800u);
    EXPECT_EQ(items[0].samples()[0], -1.0f);
    // Exact comparison works because dividing by 32,768, a power of two, loses nothing in a float.
    EXPECT_EQ(items[0].samples()[1], 100.0f / 32'768.0f);
    // Joins the feeder before the locals its pacer refers to go away; the destructor alone would
    // only detach it.
    counted.stop();
}

TEST_F(WavFileSourceTest, FloatAndExtensibleFilesAndAnEmptyOne)
{
    struct Case {
        const char* name;
        WavSpec spec;
        std::vector<float> expect;
    };
    // The extensible cases take their format from sub_tag. Float samples pass through unclamped,
    // as 1.5 shows, while 16,384 is scaled to 16,384 / 32,768 = 0.5.
    const Case cases[] = {
        {"float", {.tag = 3, .bits = 32, .data = f32_data({1.5f, -0.25f})}, {1.5f, -0.25f}},
        {"ext float", {.tag = 0xFFFE, .sub_tag = 3, .bits = 32, .data = f32_data({0.5f})}, {0.5f}},
        {"ext int16", {.tag = 0xFFFE, .sub_tag = 1, .bits = 16, .data = i16_data({16'384})}, {0.5f}},
        {"empty", {.data = {}}, {}},
    };
    for (const auto& c : cases) {
        int pauses = 0;
        // `fast` stays false here, since a fast feeder never calls the pacer and the pause count
        // would prove nothing.
        WavFileSource source(write(std::string(c.name) + ".wav", wav_bytes(c.spec)), [&](auto) { ++pauses; });
        auto q = std::make_shared<ChunkQueue>(50);
        ASSERT_FALSE(source.start(q).has_value()) << c.name;
        std::vector<QueueItem> items;
        // An empty result from pop_timeout is simply tried again; only End finishes the loop.
        while (items.empty() || !items.back().is_end())
            if (auto item = q->pop_timeout())
                items.push_back(std::move(*item));
        // The join also makes it valid to read `pauses`, a plain int that the feeder thread
        // increments.
        source.stop();
        if (c.expect.empty()) {
            // An empty data chunk is no error: there is nothing to cut into chunks, so End is the
            // only item and no pause occurs.
            EXPECT_EQ(items.size(), 1u) << c.name;
            EXPECT_EQ(pauses, 0) << c.name;
        } else {
            ASSERT_EQ(items.size(), 2u) << c.name;
            EXPECT_EQ(items[0].samples(), c.expect) << c.name;
        }
    }
}

} // namespace
} // namespace zuvo::audio
