// LineSplitter: lines across reads, the bound on a line, the last line without '\n'.
#include "common/line_splitter.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using zuvo::LineSplitter;

namespace {

// Feeds the reads in order and gives every line seen, the unfinished rest as the last one.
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
        {{"123456789\nok\n"}, {"ok"}},      // one byte over: dropped, the next line counts
        {{"12345", "6789", "abc\nok"}, {"ok"}}, // grew past the bound over three reads
        {{"123456789"}, {}},                // still too long at the end
        {{"1234", "5678", "\nx"}, {"12345678", "x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lines_of(c.reads), c.lines) << c.reads.front();
}

TEST(LineSplitter, stops_when_told_and_keeps_nothing_of_a_dropped_line)
{
    LineSplitter splitter(4);
    std::vector<std::string> seen;
    EXPECT_FALSE(splitter.feed("a\nb\nc\n", [&seen](std::string_view l) {
        seen.emplace_back(l);
        return l != "b";
    }));
    EXPECT_EQ(seen, (std::vector<std::string> {"a", "b"}));

    LineSplitter bounded(4);
    for (int i = 0; i < 1000; ++i)
        bounded.feed("xxxxxxxx", [](std::string_view) { return true; });
    EXPECT_EQ(bounded.pending(), 0u);
}
