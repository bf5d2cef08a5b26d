// PDF text: the extractor runs in a child process (this executable with k_pdf_worker_argument),
// awaited up to a deadline and then killed, so a crash or a hang in it never reaches the app.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/result.h"

namespace zuvo::attachments {

// The private argument that main() hands to run_pdf_worker() before anything else.
inline constexpr std::string_view k_pdf_worker_argument = "--zuvo-pdf-text-worker";
inline constexpr std::chrono::milliseconds k_pdf_wait {15'000};
// The child's output is not trusted: read up to this much.
inline constexpr std::size_t k_max_pdf_output_bytes = 64u * 1024 * 1024;

// Exit codes of the worker: text on standard output, or the extractor's error.
inline constexpr int k_pdf_worker_text = 0;
inline constexpr int k_pdf_worker_refused = 2;

struct PdfExtractor {
    // Empty: this executable (/proc/self/exe) with k_pdf_worker_argument.
    std::string program;
    std::vector<std::string> args;
    std::chrono::milliseconds wait = k_pdf_wait;
};

// The document's text, or an attachment refusal. Blocks up to `extractor.wait`; any thread.
Result<std::string> read_pdf_text(std::string_view bytes, const PdfExtractor& extractor = PdfExtractor {});

// What the worker's ending and output mean: its text made valid UTF-8, or the refusal for its exit.
Result<std::string> pdf_worker_text(const process::Output& ran);

// The extractor itself, in this process: the text with pages joined by LF, or nothing for an error
// (a document that needs a password to open included). Only the worker child should call it on
// untrusted bytes.
std::optional<std::string> extract_pdf_text(std::string_view bytes);

// The child's side: PDF bytes on standard input, UTF-8 text (pages joined with LF) on standard
// output; returns the exit code.
int run_pdf_worker();

} // namespace zuvo::attachments
