// The attachment commands: attachment_from_path {path} and attachment_from_bytes (raw body with an
// "x-file-name" header). Both run as tasks; refusals reject with {kind, message}.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "attachments/attachment.h"
#include "attachments/pdf.h"
#include "desktop/commands.h"

namespace zuvo::attachments {

std::vector<desktop::CommandSpec> commands(PdfExtractor pdf = PdfExtractor {});

// The blocking body of attachment_from_path: the path's checks, a bounded read, then read_attachment.
// `before_open` runs between the path's checks and the opening (tests change the file there).
Result<Attachment> read_attachment_file(const std::string& path, const PdfExtractor& pdf = PdfExtractor {},
    const std::function<void()>& before_open = {});

// The name of a pasted file from its headers (names in lower case): "attachment" without the
// header or with a byte outside TAB and 0x20-0x7E, else the decoded header.
std::string pasted_file_name(const std::map<std::string, std::string>& headers);

// "%XX" with two hex digits becomes that byte, everything else stays; then UTF-8 with U+FFFD.
std::string decode_file_name_header(std::string_view header);

} // namespace zuvo::attachments
