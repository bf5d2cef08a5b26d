// The PDF worker's own limits, in a build without AddressSanitizer (which reserves terabytes of address
// space, so the limit is left out there): the worker as zuvo runs it holds at most 1 GiB of address
// space and 20 s of CPU, and a document still reads within them.
#include "attachments/pdf.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "attachments/reader.h"
#include "common/file_io.h"
#include "pdf_fixtures.h"
#include "support/wait_until.h"

using namespace zuvo;
using namespace zuvo::attachments;
using namespace std::chrono_literals;

namespace {

// One line of /proc/<pid>/limits ("Max address space  1073741824  1073741824  bytes"), or "".
std::string limit_line(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name))
            return line;
    }
    return "";
}

// The soft and hard values of that line.
std::pair<std::string, std::string> limit_values(const std::string& line, const std::string& name)
{
    std::istringstream fields(line.substr(std::min(line.size(), name.size())));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
}

} // namespace

TEST(PdfWorkerLimits, the_worker_holds_one_gibibyte_of_address_space_and_twenty_cpu_seconds)
{
    // The worker sets its limits before it reads: with its input held open it waits, limited, for us.
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    UniqueFd read_end(input[0]), write_end(input[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
    std::string program = ZUVO_PROBE, argument(k_pdf_worker_argument);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    read_end.reset();

    const std::string space = "Max address space", cpu = "Max cpu time";
    bool limited = test::wait_until([&] { return limit_values(limit_line(pid, space), space).first == "1073741824"; }, 10s);
    auto space_limits = limit_values(limit_line(pid, space), space);
    auto cpu_limits = limit_values(limit_line(pid, cpu), cpu);
    write_end.reset(); // end of input: the worker refuses the empty document and ends
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    EXPECT_TRUE(limited) << "the worker never limited its address space";
    EXPECT_EQ(space_limits, (std::pair<std::string, std::string>("1073741824", "1073741824")));
    EXPECT_EQ(cpu_limits, (std::pair<std::string, std::string>("20", "20")));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), k_pdf_worker_refused);
}

TEST(PdfWorkerLimits, a_long_document_reads_within_the_limits)
{
    std::vector<attachments::testing::PdfPage> pages(200);
    for (std::size_t i = 0; i < pages.size(); ++i)
        pages[i].lines = {"Page " + std::to_string(i + 1) + " of the long document", "and its second line"};
    auto read = read_attachment("long.pdf", attachments::testing::cairo_pdf(pages), PdfExtractor {ZUVO_PROBE, {std::string(k_pdf_worker_argument)}});
    ASSERT_TRUE(read.ok()) << read.error_text();
    EXPECT_NE(read->text.find("Page 1 of the long document"), std::string::npos);
    EXPECT_NE(read->text.find("Page 200 of the long document"), std::string::npos);
}
