// The line splitter of streamed answers, fed in arbitrary reads, against the lines of the whole stream.
#include <string>
#include <vector>

#include "common/line_splitter.h"
#include "tests/fuzz/fuzz_chunks.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::size_t max_line = data[0] % 32;
    std::string_view stream;
    auto reads = fuzz::cut_into_reads(fuzz::bytes_of(data + 1, size - 1), stream);

    // Every line the stream holds up to the first one over the bound, where it ends; a last line
    // without LF counts too.
    std::vector<std::string> expected;
    bool overlong = false;
    std::size_t start = 0;
    while (start <= stream.size()) {
        auto nl = stream.find('\n', start);
        bool ended = nl != std::string_view::npos;
        auto line = stream.substr(start, ended ? nl - start : std::string_view::npos);
        if (line.size() > max_line) {
            overlong = true;
            break;
        }
        if (ended || !line.empty())
            expected.emplace_back(line);
        if (!ended)
            break;
        start = nl + 1;
    }

    std::vector<std::string> got;
    auto keep = [&](std::string_view line) {
        FUZZ_CHECK(line.find('\n') == std::string_view::npos);
        got.emplace_back(line);
        return true;
    };
    LineSplitter splitter(max_line);
    bool going = true;
    for (auto read : reads) {
        going = splitter.feed(read, keep);
        FUZZ_CHECK(splitter.pending() <= max_line);
        if (!going)
            break;
    }
    if (going)
        going = splitter.finish(keep);
    FUZZ_CHECK(going == !overlong);
    FUZZ_CHECK(splitter.overlong() == overlong);
    FUZZ_CHECK(got == expected);
    return 0;
}
