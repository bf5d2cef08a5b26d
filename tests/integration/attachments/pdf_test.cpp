// PDFs through the real extractor child, and the parent's handling of a child that misbehaves.
#include "attachments/pdf.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>

#include "attachments/reader.h"
#include "support/log_capture.h"
#include "pdf_fixtures.h"

using namespace zuvo;
using namespace zuvo::attachments;
using namespace zuvo::attachments::testing;
using namespace std::chrono_literals;

namespace {

// The first wording is for documents the extractor itself refuses, the second for a child that
// ended in some other way, and the third for PDFs that open but give no text.
const std::string k_locked = "This PDF could not be read (it may be password-protected or damaged).";
const std::string k_damaged = "This PDF could not be read (it may be damaged).";
const std::string k_scanned = "No text found in this PDF (a scanned PDF has only pictures of text).";

// Runs the probe binary in its worker role with the default deadline, so the PDFs go through the
// real extraction in a child process.
PdfExtractor worker() { return {ZUVO_PROBE, {std::string(k_pdf_worker_argument)}}; }
// A shell script in the worker's place can end in ways that a real document could not reliably
// provoke. The short default wait keeps a hanging script from holding up the tests.
PdfExtractor stand_in(std::string script, std::chrono::milliseconds wait = 2s) { return {"/bin/sh", {"-c", std::move(script)}, wait}; }

std::string outcome(const Result<Attachment>& r)
{
    if (r.ok())
        return r->text;
    return "!" + std::string(kind_word(kind_of(r.error()))) + ": " + r.error_text();
}

// True only when this process has no children at all: a running one would make waitpid return 0,
// and an ended but unreaped one its pid. A child started by a test for another purpose would count
// too.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// The folder iterator's own descriptor is counted as well. It adds the same to every call, so only
// the comparison of two counts has meaning, not the number itself.
std::size_t open_descriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

std::vector<std::string> warnings(const test::LogCapture& log)
{
    std::vector<std::string> out;
    // Keeps what follows the last "] ", which drops the bracketed prefix of the log line and
    // leaves the bare message to compare.
    for (const auto& line : log.matching("[app_lib::attachments::pdf][WARN]"))
        out.push_back(line.substr(line.rfind("] ") + 2));
    return out;
}

const std::string& two_pages()
{
    // Built on first use and then shared. The initialisation of a local static is thread-safe,
    // which matters when twenty threads ask for it at once.
    static const std::string pdf = cairo_pdf({{{"First page text", "second line"}}, {{"Page two"}}});
    return pdf;
}

// The text of two_pages(), whole and in order.
void expect_two_pages_in_order(const std::string& text)
{
    // `second` needs no check of its own: if it were missing it would be npos, the largest value,
    // and the comparison with `third` would fail.
    auto first = text.find("First page text");
    auto second = text.find("second line");
    auto third = text.find("Page two");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(third, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(text.find('\n', second), std::string::npos);
}

} // namespace

TEST(PdfText, reads_known_text_back_page_by_page)
{
    // The upper-case extension still selects the PDF reader, while the name is returned as it was
    // given.
    auto read = read_attachment("Report.PDF", two_pages(), worker());
    ASSERT_TRUE(read.ok()) << read.error_text();
    EXPECT_EQ(read->type_label, "pdf");
    EXPECT_EQ(read->name, "Report.PDF");
    expect_two_pages_in_order(read->text);

    // Covers letters, a dash and a currency sign outside ASCII, which must survive the way through
    // the PDF and the child's output unchanged.
    auto accents = read_attachment("a.pdf", cairo_pdf({{{"Zürich – 25 € für Ærø"}}}), worker());
    ASSERT_TRUE(accents.ok()) << accents.error_text();
    EXPECT_NE(accents->text.find("Zürich – 25 € für Ærø"), std::string::npos) << accents->text;
}

TEST(PdfText, finds_no_text_on_pictures_or_empty_pages)
{
    // A page with just a picture and a document of blank pages are told apart neither in kind nor
    // in wording.
    EXPECT_EQ(outcome(read_attachment("scan.pdf", cairo_pdf({{{}, true}}), worker())), "!empty: " + k_scanned);
    EXPECT_EQ(outcome(read_attachment("blank.pdf", cairo_pdf({{}, {}}), worker())), "!empty: " + k_scanned);
    // An empty page among pages with text adds nothing but a line break.
    auto mixed = read_attachment("mixed.pdf", cairo_pdf({{{"before"}}, {}, {{"after"}}}), worker());
    ASSERT_TRUE(mixed.ok());
    EXPECT_NE(mixed->text.find("before"), std::string::npos);
    EXPECT_NE(mixed->text.find("after"), std::string::npos);
}

TEST(PdfText, reads_a_document_with_only_an_owner_password)
{
    // Encrypted, with print and copy restrictions, but it opens without a password.
    struct Case { const char* what; std::string pdf; };
    const Case cases[] = {
        {"owner password only", encrypted(two_pages(), "", "owner")},
        {"owner password, no printing or copying", encrypted(two_pages(), "", "owner", {"--print=none", "--extract=n"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Checks the fixture before the reader: if qpdf fails, encrypted() returns an empty
        // string, and the test should stop here instead of blaming the reader.
        ASSERT_EQ(requires_password(c.pdf), 3) << "encrypted, no password needed to open";
        test::LogCapture log;
        auto read = read_attachment("restricted.pdf", c.pdf, worker());
        ASSERT_TRUE(read.ok()) << read.error_text();
        expect_two_pages_in_order(read->text);
        // Restrictions on printing and copying neither block the reading nor leave a trace in the
        // log.
        EXPECT_TRUE(warnings(log).empty());
    }
    EXPECT_TRUE(no_child_left());
}

TEST(PdfText, refuses_a_document_that_needs_a_password_with_one_warning)
{
    auto locked = encrypted(two_pages(), "secret", "owner");
    // Here 0 means that a password is needed, so the refusal below is for the lock and not for a
    // fixture that went wrong.
    ASSERT_EQ(requires_password(locked), 0);
    test::LogCapture log;
    EXPECT_EQ(outcome(read_attachment("locked.pdf", locked, worker())), "!unreadable: " + k_locked);
    // Comparing the whole list checks the count as well as the wording: a second warning would
    // fail it.
    EXPECT_EQ(warnings(log), std::vector<std::string> {"pdf extraction failed"});
    EXPECT_TRUE(no_child_left());
}

TEST(PdfText, refuses_damaged_documents)
{
    const std::string& pdf = two_pages();
    std::string middle_gone = pdf;
    // Overwrites the bytes from 10% to 90% of the file and keeps its length, so the header and the
    // end of the file are still in place.
    for (std::size_t i = pdf.size() / 10; i < pdf.size() * 9 / 10; ++i)
        middle_gone[i] = '#';
    std::string streams_broken = pdf;
    // The search runs over the untouched original, so the marks written into the copy cannot
    // disturb it. The 7 is the length of "stream\n" and leads to the first byte of the data.
    for (auto at = pdf.find("stream\n"); at != std::string::npos; at = pdf.find("stream\n", at + 7)) {
        // "endstream" contains the same word, so a match preceded by "end" is skipped. Testing at
        // < 3 first keeps the subtraction from wrapping around, and the minimum keeps the fill
        // inside the file.
        if (at < 3 || pdf.compare(at - 3, 3, "end") != 0)
            std::fill_n(streams_broken.begin() + static_cast<long>(at + 7), std::min<std::size_t>(40, pdf.size() - at - 7), '#');
    }
    struct Case { const char* what; std::string pdf; std::string expected; };
    // The first three leave no document that can be opened. In the last the structure is intact
    // and only the page contents are ruined, so it opens and counts as a PDF without text.
    std::vector<Case> cases {
        {"only a header", "%PDF-1.7\n", "!unreadable: " + k_locked},
        {"cut short", pdf.substr(0, pdf.size() / 2), "!unreadable: " + k_locked},
        {"corrupted in the middle", middle_gone, "!unreadable: " + k_locked},
        {"its content streams corrupted", streams_broken, "!empty: " + k_scanned},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(read_attachment("bad.pdf", c.pdf, worker())), c.expected) << c.what;
}

TEST(PdfText, classifies_each_way_the_child_can_end)
{
    // Never parsed: the scripts ignore what they are sent, so the outcome depends only on how the
    // child behaves.
    const std::string pdf = "%PDF-1.4 stand-in";
    struct Case { const char* what; PdfExtractor extractor; std::string expected; std::size_t warnings; };
    // Exit code 2 is the extractor's own refusal: it alone mentions a password and logs a warning.
    // Other codes and deaths by signal read as damage. The byte \377 is not valid UTF-8 and
    // becomes U+FFFD, whose three bytes are EF BF BD; the literal is split after it because the b
    // would otherwise be taken as another hex digit.
    std::vector<Case> cases {
        {"text", stand_in("cat >/dev/null; printf 'page one'"), "page one", 0},
        {"invalid UTF-8", stand_in("printf 'a\\377b'"), "a\xEF\xBF\xBD" "b", 0},
        {"the extractor's error", stand_in("exit 2"), "!unreadable: " + k_locked, 1},
        {"another exit code", stand_in("exit 3"), "!unreadable: " + k_damaged, 0},
        {"a crash", stand_in("kill -SEGV $$"), "!unreadable: " + k_damaged, 0},
        {"killed", stand_in("kill -KILL $$"), "!unreadable: " + k_damaged, 0},
        {"asleep", stand_in("exec sleep 30", 300ms), "!timeout: Reading this PDF took too long, so it was skipped.", 0},
        {"no program", {"/nonexistent/zuvo-worker", {}, 2s}, "!unreadable: This file could not be read.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(read_attachment("x.pdf", pdf, c.extractor)), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(warnings(log).size(), c.warnings);
        // Checked after every case, so a child left behind is reported under the case that left
        // it.
        EXPECT_TRUE(no_child_left());
    }
}

TEST(PdfText, twenty_at_once_leave_no_process_and_no_descriptor)
{
    // Taken before any thread starts, as the baseline for the leak check at the end.
    auto before = open_descriptors();
    std::atomic<int> read_well {0};
    {
        // The jthreads join when this inner block ends. The counter and the checks after it
        // therefore see finished work, and the lambdas may capture by reference.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 20; ++i) {
            threads.emplace_back([&] {
                auto read = read_attachment("doc.pdf", two_pages(), worker());
                // The threads only count successes; the comparison with 20 is left to the main
                // thread.
                if (read.ok() && read->text.find("Page two") != std::string::npos)
                    ++read_well;
            });
        }
    }
    EXPECT_EQ(read_well.load(), 20);
    EXPECT_TRUE(no_child_left());
    // Equal counts mean that the pipes to all twenty children were closed, including the ends held
    // by the parent.
    EXPECT_EQ(open_descriptors(), before);
}
