// Header reading and the failures' texts.
#include "download/content_range.h"

#include <clocale>
#include <gtest/gtest.h>
#include <locale>
#include <optional>
#include <tuple>
#include <vector>

#include "common/format.h"
#include "download/answer_head.h"
#include "download/download_error.h"

using namespace zuvo;
using namespace zuvo::download;

// Checks the header parsers against tables of text and expected values, then the wording of the
// download errors, then whole answer heads fed line by line. The head tests follow the
// downloader's path: `take_line` collects the lines and `status_rule` judges the result. The error
// test changes the process locale while it runs, which the other tests do not depend on.
TEST(ContentRange, forms_of_the_header)
{
    // One number past 64 bits has two outcomes here: as a total it is dropped and the range
    // stands, as a start it makes the whole header invalid. The rows also fix what is tolerated (a
    // leading plus, no blank after the unit, no hyphen) and what is not (a capital B, no slash).
    const std::pair<const char*, ContentRange> cases[] = {
        {"bytes 5-9/10", ContentRange::range(5, 10)},
        {"  bytes  */10 ", ContentRange::unsatisfied(10)},
        {"bytes 5-9/*", ContentRange::range(5, std::nullopt)},
        {"Bytes 5-9/10", ContentRange::invalid()},
        {"bytes 5-9", ContentRange::invalid()},
        {"bytes +5-9/10", ContentRange::range(5, 10)},
        {"bytes 100-199/200", ContentRange::range(100, 200)},
        {"bytes */", ContentRange::unsatisfied(std::nullopt)},
        {"bytes 5-9/+", ContentRange::range(5, std::nullopt)},
        {"bytes 5-9/18446744073709551616", ContentRange::range(5, std::nullopt)},
        {"bytes 18446744073709551615-/1", ContentRange::range(18446744073709551615u, 1)},
        {"bytes 18446744073709551616-9/10", ContentRange::invalid()},
        {"bytes +-9/10", ContentRange::invalid()},
        {"bytes -9/10", ContentRange::invalid()},
        {"bytes 5/10", ContentRange::range(5, 10)},
        {"byte", ContentRange::invalid()},
        {"bytes5-9/10", ContentRange::range(5, 10)},
        {"bytes 5-9/1x", ContentRange::range(5, std::nullopt)},
    };
    for (const auto& [text, want] : cases) {
        auto got = parse_content_range(text);
        // An absent total prints as 0 in the message, but the comparison itself keeps absent and 0
        // apart.
        EXPECT_EQ(got, want) << "'" << text << "' gave form " << static_cast<int>(got.form) << " start " << got.start
                             << " total " << got.total.value_or(0);
    }
}

TEST(ContentRange, numbers_and_visible_ascii)
{
    EXPECT_EQ(parse_u64("+12"), 12u);
    // The largest 64-bit value must pass and the next one must fail, which pins the overflow check
    // to the exact limit.
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615u);
    EXPECT_FALSE(parse_u64("18446744073709551616"));
    EXPECT_FALSE(parse_u64("+"));
    EXPECT_FALSE(parse_u64(""));
    EXPECT_FALSE(parse_u64("-1"));
    // Blanks are the caller's to trim.
    EXPECT_FALSE(parse_u64(" 1"));
    EXPECT_TRUE(visible_ascii("bytes\t1-2/3"));
    EXPECT_FALSE(visible_ascii("bytes 1-2/3\x7f"));
    // These two bytes are 195 and 169, both above 126.
    EXPECT_FALSE(visible_ascii("\xc3\xa9"));
}

TEST(DownloadError, texts_and_the_users_sentence)
{
    // Figures are whole megabytes, ties to even, with no locale's separators.
    std::locale::global(std::locale::classic());
    // Null means the German locale is not installed; the texts are then checked under the classic
    // one. When it is installed, a formatter that followed it could write 1100 with a separator.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // 2.5 is a tie and goes down to the even 2, while 1.499999 is below a tie and gives 1. In the
    // next check 3.5 goes up to the even 4.
    EXPECT_EQ(not_enough_space_error(2'500'000, 1'499'999).text, "Not enough free disk space: 2 MB needed, 1 MB available.");
    EXPECT_EQ(not_enough_space_error(3'500'000, 1'100'000'000).text, "Not enough free disk space: 4 MB needed, 1100 MB available.");
    // Later tests in this process should not inherit the German number format.
    if (previous)
        std::setlocale(LC_NUMERIC, "C");
    auto corrupted = corrupted_error("aa", "bb");
    EXPECT_EQ(download_error_text(corrupted),
              "The downloaded file is corrupted (expected checksum aa, got bb). It was deleted; please try again.");
    EXPECT_EQ(download_error_message(corrupted), "The downloaded file did not match its checksum, so it was deleted. Please try again.");
    EXPECT_EQ(corrupted_digest_got(corrupted), "bb");
    // The text holds the same ", got " mark, but the error's kind is Failed, so no digest is read
    // from it.
    EXPECT_EQ(corrupted_digest_got(failed_error("x, got y)")), "");
    // For these kinds the user's sentence is the error's own text. The disk-full row belongs here
    // because, with no next try given, the sentence also promises to continue.
    for (const auto& e : {cancelled_error(), http_status_error(404), failed_error("HTTP 503"), file_error("write", "/d/x.part", ENOSPC),
                          file_error("create", "/d/x.part", EACCES)})
        EXPECT_EQ(download_error_message(e), e.text);
    EXPECT_EQ(http_status_error(404).text, "The server answered with HTTP 404.");
    EXPECT_EQ(file_error("write", "/d/x.part", ENOSPC).text,
              "Download failed: The disk is full. Free some space and try again; the download continues where it stopped.");
    EXPECT_EQ(file_error("create", "/d/x.part", EACCES).text, "Download failed: cannot create /d/x.part: Permission denied (os error 13)");
    EXPECT_EQ(download_error_kind(cancelled_error()), DownloadErrorKind::Cancelled);
    // A caller that empties its folder before the next try says that it starts over; only the full disk promised more.
    EXPECT_EQ(download_error_kind(file_error("write", "/d/x.part", ENOSPC)), DownloadErrorKind::DiskFull);
    // The sentence is built anew from the next try, so neither "flush" nor the path shows up in
    // it.
    EXPECT_EQ(download_error_message(file_error("flush", "/d/x.part", ENOSPC), NextTry::StartsOver),
              "Download failed: The disk is full. Free some space and try again; the download starts over.");
    for (const auto& e : {cancelled_error(), http_status_error(404), file_error("create", "/d/x.part", EACCES)})
        EXPECT_EQ(download_error_message(e, NextTry::StartsOver), e.text);
    // The file is deleted either way, so the next try changes nothing in this sentence.
    EXPECT_EQ(download_error_message(corrupted, NextTry::StartsOver), download_error_message(corrupted));
}

TEST(AnswerHead, only_the_head_of_the_answer_with_the_body_is_complete)
{
    // Interim answers and followed redirects send heads of their own before the one that counts.
    const std::vector<std::pair<const char*, bool>> lines = {
        {"HTTP/1.1 100 Continue", false}, {"", false},
        {"HTTP/1.1 302 Found", false}, {"Location: https://elsewhere/f", false}, {"", false},
        {"HTTP/2 206", false}, {"content-range:  bytes 5-9/10\t", false}, {"Content-Length: 5", false}, {"", true},
    };
    // A single head takes all three answers in turn, so anything left over from an earlier one
    // would show in the checks below.
    AnswerHead head;
    for (const auto& [line, complete] : lines)
        EXPECT_EQ(head.take_line(line), complete) << '"' << line << '"';
    EXPECT_EQ(head.status, 206);
    // The value was sent with two blanks before it and a tab after it.
    EXPECT_EQ(head.content_range(), ContentRange::range(5, 10));
    EXPECT_FALSE(head.header("location")) << "a new status line starts the head afresh";

    AnswerHead redirect_without_target;
    for (const char* line : {"HTTP/1.1 301 Moved", "Content-Length: 0"})
        EXPECT_FALSE(redirect_without_target.take_line(line));
    EXPECT_TRUE(redirect_without_target.take_line("")) << "nothing to follow: its status is the answer";
    // `status_rule` has no branch for 301, so the default action stands.
    EXPECT_EQ(status_rule(redirect_without_target, 0).action, StatusRule::Action::Fail);
}

TEST(AnswerHead, a_range_answer_without_a_total_adds_its_length_to_the_offset)
{
    // The offset is the partial file's size; a length that would wrap the sum tells nothing.
    const std::vector<std::tuple<const char*, std::uint64_t, std::optional<std::uint64_t>>> rows = {
        {"Content-Length: 5", 5, 10},
        {"Content-Length: 18446744073709551610", 5, 18446744073709551615u},
        {"Content-Length: 18446744073709551611", 5, std::nullopt},
        {"Content-Length: 18446744073709551615", 1, std::nullopt},
    };
    // With offset 5 the largest length that fits is 18446744073709551610, giving exactly the
    // 64-bit maximum; one more leaves the total unknown. With offset 1 the limit is
    // 18446744073709551614, so the last row is one too long.
    for (const auto& [length, offset, total] : rows) {
        AnswerHead head;
        // The "*" withholds the total and so forces the sum of offset and length. The start must
        // equal the offset, or the answer would be discarded before any total is worked out.
        auto range = zuvo::format("Content-Range: bytes {}-{}/*", offset, offset + 1);
        // The empty string at the end stands for the blank line that closes the head.
        for (const std::string& line : {std::string("HTTP/1.1 206 Partial Content"), range, std::string(length), std::string()})
            head.take_line(line);
        auto rule = status_rule(head, offset);
        // A length too large to add costs only the total; the body is still read.
        EXPECT_EQ(rule.action, StatusRule::Action::Body) << length;
        EXPECT_EQ(rule.total, total) << length;
    }
}
