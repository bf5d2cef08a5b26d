// The PDF worker process: poppler-cpp over the bytes on standard input, under memory and CPU limits.
#include "attachments/pdf.h"

#include <cerrno>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace zuvo::attachments {

namespace {

constexpr rlim_t k_address_space = rlim_t(1) << 30;
constexpr rlim_t k_cpu_seconds = 20;

void set_limits()
{
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space, so this limit is left to normal builds.
    rlimit space {k_address_space, k_address_space};
    setrlimit(RLIMIT_AS, &space);
#endif
    rlimit cpu {k_cpu_seconds, k_cpu_seconds};
    setrlimit(RLIMIT_CPU, &cpu);
}

bool read_input(std::string& out)
{
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool write_output(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void quiet(const std::string&, void*) {}

} // namespace

std::optional<std::string> extract_pdf_text(std::string_view bytes)
{
    poppler::set_debug_error_function(quiet, nullptr);
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    // A document with a user password loads as locked, and asking it for pages crashes. One with
    // only an owner password (print or copy restrictions) opens without one and is read.
    if (!document || document->is_locked())
        return std::nullopt;
    std::string text;
    int pages = document->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page)
            return std::nullopt;
        if (i > 0)
            text += '\n';
        auto utf8 = page->text().to_utf8();
        text.append(utf8.data(), utf8.size());
    }
    return text;
}

int run_pdf_worker()
{
    set_limits();
    std::string bytes;
    if (!read_input(bytes))
        return k_pdf_worker_refused;
    auto text = extract_pdf_text(bytes);
    if (!text)
        return k_pdf_worker_refused;
    return write_output(*text) ? k_pdf_worker_text : k_pdf_worker_refused;
}

} // namespace zuvo::attachments
