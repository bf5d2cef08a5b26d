// The downloader's header rules: an answer's head, line by line as curl hands it over, and the status
// rule for it. The first 8 bytes are the partial file's size (little-endian, cut to 40 bits); then the
// lines, one a line.
#include "download/answer_head.h"
#include "tests/fuzz/fuzz_split.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    std::uint64_t offset = 0;
    for (int i = 4; i >= 0; --i)
        offset = offset << 8 | data[i];
    if (data[5] & 1)
        offset = 0;
    AnswerHead head;
    AnswerHead last_hop; // only what came after the last status line
    for (auto& line : fuzz::split_input(fuzz::bytes_of(data + 8, size - 8), '\n')) {
        if (line.starts_with("HTTP/"))
            last_hop = AnswerHead();
        bool ended = head.take_line(line);
        FUZZ_CHECK(last_hop.take_line(line) == ended);
        if (ended)
            break;
    }
    // Each status line starts afresh: nothing of an earlier hop is left.
    FUZZ_CHECK(head.status == last_hop.status && head.headers == last_hop.headers);

    auto rule = status_rule(head, offset);
    switch (rule.action) {
    case StatusRule::Action::Body:
        FUZZ_CHECK(head.status == 200 || head.status == 206);
        FUZZ_CHECK(rule.offset == (head.status == 200 ? 0 : offset));
        FUZZ_CHECK(rule.range_ignored == (head.status == 200 && offset > 0));
        // A total made of the offset and the body's length never wraps. (One the server states is taken
        // as it stands: the digest judges the file.)
        if (auto range = head.content_range(); rule.total && !(range && range->total))
            FUZZ_CHECK(*rule.total >= rule.offset);
        break;
    case StatusRule::Action::Confirmed: FUZZ_CHECK(head.status == 416 && rule.offset == offset); break;
    case StatusRule::Action::Discard:
    case StatusRule::Action::Retry: FUZZ_CHECK(!rule.retry_text.empty()); break;
    case StatusRule::Action::Fail: break;
    }
    return 0;
}
