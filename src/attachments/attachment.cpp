// Refusal kinds, the size message and the JSON forms of an attachment and of a refusal.
#include "attachments/attachment.h"

#include "common/format.h"

namespace zuvo::attachments {

// Carries a refusal as a general Error whose code is the number of its kind, and turns attachments
// and refusals into JSON. attachment_error puts the kind in, kind_of gets it back, and kind_word
// gives the word that attachment_error_json writes beside the message.
Error attachment_error(AttachmentErrorKind kind, std::string message) { return Error(std::move(message), static_cast<int>(kind)); }

AttachmentErrorKind kind_of(const Error& error)
{
    int code = error.code;
    // The range test relies on TooLarge being the first kind and ZipBomb the last, 1 to 8. Any
    // other code, such as 0, counts as Unreadable. A kind added after ZipBomb needs this bound
    // moved.
    if (code < static_cast<int>(AttachmentErrorKind::TooLarge) || code > static_cast<int>(AttachmentErrorKind::ZipBomb))
        return AttachmentErrorKind::Unreadable;
    return static_cast<AttachmentErrorKind>(code);
}

std::string_view kind_word(AttachmentErrorKind kind)
{
    switch (kind) {
    case AttachmentErrorKind::TooLarge: return "too-large";
    case AttachmentErrorKind::Unsupported: return "unsupported";
    case AttachmentErrorKind::Binary: return "binary";
    case AttachmentErrorKind::Empty: return "empty";
    case AttachmentErrorKind::Folder: return "folder";
    case AttachmentErrorKind::Unreadable: return "unreadable";
    case AttachmentErrorKind::Timeout: return "timeout";
    case AttachmentErrorKind::ZipBomb: return "zip-bomb";
    }
    return "unreadable";
}

void append_line_feeds(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        // Skips the LF of a pair: "a\r\n\rb" becomes a, LF, LF, b. The pair must lie within one
        // call, since a CR ending one text and an LF starting the next give two line feeds.
        if (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
}

Error too_large(std::uint64_t bytes)
{
    // fixed_decimals rounds an exact half to the even digit: 5,505,024 bytes are "5.2".
    auto mib = fixed_decimals(static_cast<double>(bytes) / 1'048'576.0, 1);
    // The limit is a whole number of MiB, so the integer division gives exactly 5.
    return attachment_error(AttachmentErrorKind::TooLarge,
        zuvo::format("This file is {} MB; the limit is {} MB per file.", mib, k_max_attachment_bytes / 1'048'576));
}

OrderedJson attachment_json(const Attachment& a)
{
    OrderedJson out = OrderedJson::object();
    out["name"] = a.name;
    out["type_label"] = a.type_label;
    out["size_bytes"] = a.size_bytes;
    out["text"] = a.text;
    out["truncated"] = a.truncated;
    return out;
}

OrderedJson attachment_error_json(const Error& error)
{
    OrderedJson out = OrderedJson::object();
    out["kind"] = std::string(kind_word(kind_of(error)));
    out["message"] = error.text;
    return out;
}

} // namespace zuvo::attachments
