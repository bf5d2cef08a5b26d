// Text attachments: the pasted file's name header, read_attachment for a text file, clean_text and
// looks_binary. The input is the X-File-Name header, a NUL, then the file's bytes.
#include "attachments/commands.h"
#include "attachments/reader.h"
#include "common/unicode.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = fuzz::bytes_of(data, size);
    auto cut = input.find('\0');
    auto header = input.substr(0, cut);
    auto bytes = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    auto name = pasted_file_name({{"x-file-name", std::string(header)}});
    FUZZ_CHECK(unicode::is_valid_utf8(name));
    // A dropped file's name: any bytes, kept whole but cleaned and bounded.
    auto own = clean_attachment_name(header, NameKind::FileName);
    FUZZ_CHECK(unicode::is_valid_utf8(own) && !own.empty() && unicode::length(own) <= k_max_name_chars);
    FUZZ_CHECK(clean_text(own) == own);
    FUZZ_CHECK(unicode::is_valid_utf8(decode_file_name_header(header)));

    auto cleaned = clean_text(bytes);
    FUZZ_CHECK(unicode::is_valid_utf8(cleaned));
    FUZZ_CHECK(clean_text(cleaned) == cleaned);
    FUZZ_CHECK(cleaned.find_first_of(std::string_view("\0\r\x1b\x7f", 4)) == std::string::npos);
    FUZZ_CHECK(looks_binary(bytes) == (bytes.substr(0, k_binary_scan_bytes).find('\0') != std::string_view::npos));

    // A PDF goes to the worker process, which has a target of its own.
    if (file_extension(name) == "pdf")
        return 0;
    auto read = read_attachment(name, bytes);
    if (read.ok()) {
        FUZZ_CHECK(!read->text.empty() && unicode::is_valid_utf8(read->text));
        FUZZ_CHECK(unicode::length(read->text) <= k_max_text_chars);
        FUZZ_CHECK(unicode::is_valid_utf8(read->name) && unicode::length(read->name) <= k_max_name_chars);
        FUZZ_CHECK(parse_json(dump(attachment_json(*read))).ok());
    } else {
        FUZZ_CHECK(parse_json(dump(attachment_error_json(read.error()))).ok());
    }
    return 0;
}
