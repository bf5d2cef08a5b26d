// Attachments: the text read from a file, the refusals and their JSON forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace zuvo::attachments {

inline constexpr std::size_t k_max_attachment_bytes = 5'242'880;
inline constexpr std::size_t k_binary_scan_bytes = 8'192;
inline constexpr std::size_t k_max_text_chars = 1'000'000;
inline constexpr std::size_t k_max_name_chars = 200;

struct Attachment {
    std::string name;
    std::string type_label;
    std::uint64_t size_bytes = 0;
    std::string text;
    bool truncated = false;
};

enum class AttachmentErrorKind { TooLarge = 1, Unsupported, Binary, Empty, Folder, Unreadable, Timeout, ZipBomb };

// A refusal travels as a zuvo::Error: the kind in `code`, the user sentence in `text`.
Error attachment_error(AttachmentErrorKind, std::string message);
AttachmentErrorKind kind_of(const Error&);
std::string_view kind_word(AttachmentErrorKind);

// Appends `text` with each CR LF and each lone CR as one LF, as a pasted text gets them.
void append_line_feeds(std::string& out, std::string_view text);

// "This file is {} MB; the limit is {} MB per file." for `bytes`.
Error too_large(std::uint64_t bytes);

OrderedJson attachment_json(const Attachment&);
OrderedJson attachment_error_json(const Error&);

} // namespace zuvo::attachments
