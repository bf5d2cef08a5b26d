// LineSplitter: lines across reads, the bound on a line, the last line without '\n'.
#include "common/line_splitter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using zuvo::LineSplitter;

namespace {

// Feeds the reads in order and gives every line seen, the unfinished rest as the last one, and
// "<overlong>" where a line grew past the bound.
std::vector<std::string> lines_of(const std::vector<std::string>& reads, std::size_t max = 8)
{
    LineSplitter splitter(max);
    std::vector<std::string> out;
    auto take = [&out](std::string_view line) {
        out.emplace_back(line);
        return true;
    };
    for (const auto& r : reads)
        splitter.feed(r, take);
    splitter.finish(take);
    if (splitter.overlong())
        out.emplace_back("<overlong>");
    return out;
}

} // namespace

TEST(LineSplitter, cuts_lines_whatever_the_reads)
{
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{"ab\ncd\n"}, {"ab", "cd"}},
        {{"a", "b\nc", "d\n"}, {"ab", "cd"}},
        {{"ab\n", "cd"}, {"ab", "cd"}},     // the last line without '\n'
        {{"\n\n"}, {"", ""}},               // empty lines are lines; the reader skips them
        {{"12345678\n"}, {"12345678"}},     // exactly the bound
        {{"1234", "5678", "\nx"}, {"12345678", "x"}},
        {{"12345678"}, {"12345678"}},        // exactly the bound, at the end
        // Past the bound the stream ends there: the lines before it count, nothing after it.
        {{"ok\n123456789\nnext\n"}, {"ok", "<overlong>"}},
        {{"ok\n12345", "6789", "abc\nnext"}, {"ok", "<overlong>"}}, // grew past the bound over three reads
        {{"123456789"}, {"<overlong>"}},     // no line end ever
    };
    for (const auto& c : cases)
        EXPECT_EQ(lines_of(c.reads), c.lines) << c.reads.front();
}

TEST(LineSplitter, stops_when_told_or_past_the_bound_and_keeps_nothing_then)
{
    LineSplitter splitter(4);
    std::vector<std::string> seen;
    auto take = [&seen](std::string_view l) {
        seen.emplace_back(l);
        return l != "b";
    };
    EXPECT_FALSE(splitter.feed("a\nb\nc\n", take));
    EXPECT_FALSE(splitter.feed("d\n", take));
    EXPECT_FALSE(splitter.finish(take));
    EXPECT_EQ(seen, (std::vector<std::string> {"a", "b"}));
    EXPECT_FALSE(splitter.overlong());

    LineSplitter endless(4);
    EXPECT_TRUE(endless.feed("xxx", take));
    EXPECT_FALSE(endless.feed("xx", take));
    EXPECT_TRUE(endless.overlong());
    EXPECT_EQ(endless.pending(), 0u);
    EXPECT_FALSE(endless.feed("\nc\n", take));
    EXPECT_EQ(seen.size(), 2u);
}
