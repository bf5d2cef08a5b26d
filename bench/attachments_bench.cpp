// Attachment benchmark: one case per run (so that peak memory is its own), printing its time and
// the growth of peak resident memory. Also the PDF worker, as the zuvo executable is.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "attachments/commands.h"
#include "attachments/docx.h"
#include "attachments/pdf.h"
#include "attachments/reader.h"
#include "common/file_io.h"

using namespace zuvo;
using namespace zuvo::attachments;

namespace {

// Peak resident memory in KiB (VmHWM); writing 5 to clear_refs starts it again from now.
long peak_kib()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    // Each line of the status file starts with its key. substr(6) drops the six characters of
    // "VmHWM:", and stol skips the blanks before the number and stops at the unit after it.
    while (std::getline(in, line)) {
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    }
    // measure subtracts two readings without testing them, so if neither finds the line, the
    // growth comes out as 0.
    return -1;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the reset has reached the kernel before the next peak_kib reads.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs fn up to `runs` times and keeps the shortest time and the largest memory growth. fn returns
// whether it worked; the first false ends the case with 1 and no figures, and main passes that on
// as the exit status.
template<typename Fn>
int measure(const char* what, int runs, Fn&& fn)
{
    double best = 1e18;
    long grown = 0;
    for (int i = 0; i < runs; ++i) {
        // Just after the reset the peak is about what is resident now, so the later difference is
        // what this run added. Both steps come before the clock starts.
        reset_peak();
        long before = peak_kib();
        auto started = std::chrono::steady_clock::now();
        if (!fn())
            return 1;
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        best = std::min(best, ms);
        grown = std::max(grown, peak_kib() - before);
    }
    std::printf("%-28s best of %d: %8.1f ms   peak memory +%.1f MiB\n", what, runs, best, grown / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Tested before the argument count, since a worker start has a single argument and would
    // otherwise end in the usage text.
    if (argc == 2 && argv[1] == k_pdf_worker_argument)
        return run_pdf_worker();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s text|docx|pdf-child|pdf-in-process <file>\n", argv[0]);
        return 64;
    }
    std::string mode = argv[1];
    std::string path = argv[2];
    auto bytes = read_file(path);
    if (!bytes.ok()) {
        std::fprintf(stderr, "%s\n", bytes.error_text().c_str());
        return 1;
    }
    // Generic because the readers return different result types. Refusals go to stderr, which
    // keeps stdout to the figures.
    auto report = [](const auto& r) {
        if (!r.ok())
            std::fprintf(stderr, "refused: %s\n", r.error_text().c_str());
        return r.ok();
    };
    if (mode == "text")
        return measure("text file (read_attachment_file)", 20, [&] { return report(read_attachment_file(path)); });
    if (mode == "docx")
        return measure("docx walk (read_docx_text)", 5, [&] { return report(read_docx_text(*bytes)); });
    if (mode == "pdf-child")
        return measure("pdf through the child", 5, [&] { return report(read_pdf_text(*bytes)); });
    if (mode == "pdf-in-process")
        return measure("pdf in-process", 5, [&] { return extract_pdf_text(*bytes).has_value(); });
    return 64;
}
