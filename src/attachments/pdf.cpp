// read_pdf_text: the header test, then the extractor child with its deadline and its outcomes.
#include "attachments/pdf.h"

#include <cerrno>

#include "attachments/attachment.h"
#include "common/log.h"
#include "common/process.h"
#include "common/unicode.h"

namespace zuvo::attachments {

namespace {
constexpr const char* k_target = "app_lib::attachments::pdf";
}

Result<std::string> read_pdf_text(std::string_view bytes, const PdfExtractor& extractor)
{
    if (!bytes.starts_with("%PDF-"))
        return attachment_error(AttachmentErrorKind::Unreadable, "This file is not a PDF, or it is damaged.");

    process::Command command;
    if (extractor.program.empty()) {
        command.program = "/proc/self/exe";
        command.args = {std::string(k_pdf_worker_argument)};
    } else {
        command.program = extractor.program;
        command.args = extractor.args;
    }
    command.stdin_text = std::string(bytes);
    command.output_limit = k_max_pdf_output_bytes;
    // A longer text is kept cut: the attachment holds far less of it anyway (the deadline ends a
    // worker that never stops writing).
    command.past_limit = process::PastLimit::Drop;
    // The child is killed and reaped at the deadline, so no late worker outlives this call.
    auto ran = process::run(command, extractor.wait);
    if (!ran.ok()) {
        if (ran.error().code == ETIMEDOUT)
            return attachment_error(AttachmentErrorKind::Timeout, "Reading this PDF took too long, so it was skipped.");
        return attachment_error(AttachmentErrorKind::Unreadable, "This file could not be read.");
    }
    return pdf_worker_text(*ran);
}

Result<std::string> pdf_worker_text(const process::Output& ran)
{
    if (ran.signal == 0 && ran.exit_code == k_pdf_worker_text)
        return unicode::make_valid(ran.stdout_text);
    if (ran.signal == 0 && ran.exit_code == k_pdf_worker_refused) {
        log::warn(k_target, "pdf extraction failed");
        return attachment_error(AttachmentErrorKind::Unreadable,
            "This PDF could not be read (it may be password-protected or damaged).");
    }
    return attachment_error(AttachmentErrorKind::Unreadable, "This PDF could not be read (it may be damaged).");
}

} // namespace zuvo::attachments
