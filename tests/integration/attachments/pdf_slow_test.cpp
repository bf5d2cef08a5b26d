// The real deadline of the PDF reader, with a stand-in extractor that never answers.
#include "attachments/pdf.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "attachments/reader.h"

using namespace zuvo::attachments;
using namespace std::chrono_literals;

TEST(PdfTextSlow, gives_up_after_fifteen_seconds)
{
    auto started = std::chrono::steady_clock::now();
    // No wait is given, so the extractor's default deadline applies. With exec the sleep takes
    // over the shell's process, leaving a single child to end.
    PdfExtractor asleep {"/bin/sh", {"-c", "exec sleep 60"}};
    auto read = read_attachment("x.pdf", "%PDF-1.4", asleep);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(kind_of(read.error()), AttachmentErrorKind::Timeout);
    EXPECT_EQ(read.error_text(), "Reading this PDF took too long, so it was skipped.");
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound proves the full deadline was granted; the upper one allows two seconds for
    // ending the child.
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, 17s);
    // ECHILD also rules out a child that ended but was never reaped.
    EXPECT_TRUE(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD) << "no child left";
}
