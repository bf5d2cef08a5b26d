// read_attachment: a file's name and bytes into an Attachment, or a refusal. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attachments/attachment.h"
#include "attachments/pdf.h"

namespace zuvo::attachments {

enum class ReaderKind { Text, Pdf, Docx };

// Blocks, for a PDF up to the extractor's wait: run it on the task pool, never on the UI thread.
Result<Attachment> read_attachment(std::string_view name, std::string_view bytes, const PdfExtractor& pdf = PdfExtractor {});

// Removes controls (but TAB and LF), C1 controls, zero-width and direction marks, and U+FEFF;
// each maximal invalid UTF-8 sequence becomes one U+FFFD.
std::string clean_text(std::string_view utf8);

// The lower-cased (ASCII only) text after the last ".", none when that "." is first or last.
std::optional<std::string> file_extension(std::string_view name);
bool looks_binary(std::string_view bytes);
std::string clean_attachment_name(std::string_view name);

bool is_text_extension(std::string_view extension);
bool is_refused_extension(std::string_view extension);

} // namespace zuvo::attachments
