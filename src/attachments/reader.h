// read_attachment: a file's name and bytes into an Attachment, or a refusal. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "attachments/attachment.h"
#include "attachments/pdf.h"

namespace zuvo::attachments {

enum class ReaderKind { Text, Pdf, Docx };

// What the caller's name is: a name that may hold a path (a pasted file's), whose part after the
// last "/" or "\" is kept, or a file's own name (a dropped file's last path component), kept whole:
// on Linux a backslash is a character of the name.
enum class NameKind { MayHoldPath, FileName };

// Blocks, for a PDF up to the extractor's wait: run it on the task pool, never on the UI thread.
Result<Attachment> read_attachment(std::string_view name, std::string_view bytes, const PdfExtractor& pdf = PdfExtractor {},
    NameKind name_kind = NameKind::MayHoldPath);

// Removes controls (but TAB and LF), C1 controls, zero-width and direction marks, and U+FEFF;
// each maximal invalid UTF-8 sequence becomes one U+FFFD.
std::string clean_text(std::string_view utf8);

// The lower-cased (ASCII only) text after the last ".", none when that "." is first or last.
std::optional<std::string> file_extension(std::string_view name);
bool looks_binary(std::string_view bytes);
std::string clean_attachment_name(std::string_view name, NameKind kind = NameKind::MayHoldPath);

bool is_text_extension(std::string_view extension);
bool is_refused_extension(std::string_view extension);

} // namespace zuvo::attachments
