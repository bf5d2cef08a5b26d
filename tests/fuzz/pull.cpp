// The model pull's status lines: parse_pull_line and the pull stream, fed in arbitrary reads, against
// the same stream fed whole.
#include <vector>

#include "ollama/pull.h"
#include "tests/fuzz/fuzz_chunks.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::ollama;

namespace {

struct Run {
    std::vector<std::string> emitted; // each progress as the pages receive it
    std::string result;
};

Run run_stream(const std::vector<std::string_view>& reads)
{
    Run run;
    PullStream stream([&run](const PullProgress& p) { run.emitted.push_back(dump(to_json(p))); });
    for (auto read : reads)
        if (!stream.feed(read))
            break;
    auto result = stream.finish();
    run.result = result.ok() ? "ok" : result.error_text();
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = fuzz::bytes_of(data, size);
    std::string_view body;
    auto reads = fuzz::cut_into_reads(input, body);

    auto line = parse_pull_line(body);
    if (auto* value = std::get_if<Json>(&line)) {
        auto progress = progress_of(*value);
        FUZZ_CHECK(parse_json(dump(to_json(progress))).ok());
    }
    (void)error_answer_message(500, body);

    auto pieces = run_stream(reads);
    auto whole = run_stream({body});
    FUZZ_CHECK(pieces.emitted == whole.emitted);
    FUZZ_CHECK(pieces.result == whole.result);
    return 0;
}
