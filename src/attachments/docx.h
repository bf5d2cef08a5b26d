// Word documents: the main part of a .docx archive held in memory, and its run text. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo::attachments {

inline constexpr std::size_t k_max_docx_entries = 20'000;
inline constexpr std::string_view k_docx_document_entry = "word/document.xml";
inline constexpr std::size_t k_max_docx_xml_bytes = 26'214'400;

// The document's text, or an attachment refusal (unreadable or zip-bomb).
Result<std::string> read_docx_text(std::string_view bytes);

// The run text, tabs and line breaks of WordprocessingML, or an unreadable refusal.
Result<std::string> docx_xml_text(std::string_view xml);

} // namespace zuvo::attachments
