// The attachment reader: size, extension, reader choice, text extraction, cleaning and bounds.
#include "attachments/reader.h"

#include <algorithm>
#include <array>

#include <unicode/utf8.h>

#include "attachments/docx.h"
#include "common/format.h"
#include "common/unicode.h"

namespace zuvo::attachments {

namespace {

// Lower case and without the dot, as file_extension returns them. The size must match the list: a
// larger one would leave empty entries at the end.
constexpr std::array<std::string_view, 55> k_text_extensions {
    "txt", "md", "markdown", "csv", "tsv", "json", "jsonl", "log", "yaml", "yml", "toml", "ini", "cfg", "conf", "xml",
    "html", "htm", "css", "scss", "js", "mjs", "cjs", "jsx", "ts", "tsx", "py", "rs", "go", "java", "kt", "kts",
    "swift", "c", "h", "cc", "cpp", "hpp", "cs", "rb", "php", "sh", "bash", "zsh", "ps1", "bat", "sql", "r", "lua",
    "dart", "scala", "gradle", "properties", "tex", "rst", "env"};

// Refused by name alone, without looking at the content, so an SVG is turned away although it is
// text.
constexpr std::array<std::string_view, 60> k_refused_extensions {
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif", "ico", "svg", "mp3", "wav", "m4a",
    "flac", "ogg", "mp4", "mov", "avi", "mkv", "webm", "zip", "tar", "gz", "bz2", "7z", "rar", "exe", "dll", "dmg",
    "pkg", "app", "so", "dylib", "bin", "iso", "doc", "xls", "xlsx", "ppt", "pptx", "pages", "numbers", "key", "odt",
    "rtf", "epub", "psd", "ai", "sketch", "fig", "ttf", "otf", "woff", "woff2", "class", "jar", "o", "a"};

// Drops control characters other than tab and LF, including DEL and the C1 range, and then the
// invisible formatting characters listed below.
bool removed(UChar32 c)
{
    if (c < 0x20)
        return c != 0x09 && c != 0x0A;
    if (c < 0x7F)
        return false;
    if (c <= 0x9F)
        return true;
    // Zero-width characters, direction controls and the byte order mark. U+200D is absent on
    // purpose of the result: it joins emoji sequences, which would fall apart without it.
    switch (c) {
    case 0x200B: case 0x200C: case 0x200E: case 0x200F:
    case 0x202A: case 0x202B: case 0x202C: case 0x202D: case 0x202E:
    case 0x2060: case 0x2066: case 0x2067: case 0x2068: case 0x2069:
    case 0xFEFF:
        return true;
    default:
        return false;
    }
}

Error empty_error(ReaderKind kind)
{
    return attachment_error(AttachmentErrorKind::Empty, kind == ReaderKind::Pdf
        ? "No text found in this PDF (a scanned PDF has only pictures of text)."
        : "This file has no text in it.");
}

} // namespace

bool is_text_extension(std::string_view extension)
{
    return std::find(k_text_extensions.begin(), k_text_extensions.end(), extension) != k_text_extensions.end();
}

bool is_refused_extension(std::string_view extension)
{
    return std::find(k_refused_extensions.begin(), k_refused_extensions.end(), extension) != k_refused_extensions.end();
}

std::string clean_text(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    // ICU's macros index with int32_t; the attachment and PDF output limits stay far below its
    // range.
    auto length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        // Plain ASCII in runs: the common case for source and text files.
        int32_t run = i;
        // The same range that removed() keeps, so the shortcut gives the same result as decoding
        // each character.
        while (run < length && s[run] >= 0x20 && s[run] < 0x7F)
            ++run;
        if (run > i) {
            out.append(utf8.data() + i, static_cast<std::size_t>(run - i));
            i = run;
            continue;
        }
        int32_t start = i;
        UChar32 c;
        // Moves `i` past the sequence and sets `c` negative when it is ill-formed. The replacement
        // takes three bytes, so broken input can grow beyond the reserved size.
        U8_NEXT(s, i, length, c);
        if (c < 0)
            out += "\xEF\xBF\xBD";
        else if (!removed(c))
            out.append(utf8.data() + start, static_cast<std::size_t>(i - start));
    }
    return out;
}

std::optional<std::string> file_extension(std::string_view name)
{
    auto dot = name.rfind('.');
    // ".env" and "notes." have no extension; "a.tar.gz" has "gz".
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return std::nullopt;
    std::string ext(name.substr(dot + 1));
    // ASCII letters only, independent of the locale: "PDF" becomes "pdf" and other bytes stay as
    // they are.
    for (char& ch : ext) {
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    }
    return ext;
}

// Looks for a NUL near the start only. One further in does not count as binary, and clean_text
// removes it later.
bool looks_binary(std::string_view bytes)
{
    return bytes.substr(0, std::min(bytes.size(), k_binary_scan_bytes)).find('\0') != std::string_view::npos;
}

std::string clean_attachment_name(std::string_view name, NameKind kind)
{
    // A FileName keeps its slashes; otherwise only what follows the last slash or backslash is
    // used, so "a/b.txt" gives "b.txt".
    auto cut = kind == NameKind::FileName ? std::string_view::npos : name.find_last_of("/\\");
    auto last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    // A name from a path may be any bytes: clean_text makes it valid UTF-8.
    std::string cleaned = clean_text(last);
    // Tab and LF survive clean_text but would break a one-line name.
    std::replace(cleaned.begin(), cleaned.end(), '\t', ' ');
    std::replace(cleaned.begin(), cleaned.end(), '\n', ' ');
    cleaned = unicode::trim(cleaned);
    // Reached by an empty name, one of blanks or removed characters only, or a path that ends in a
    // slash.
    if (cleaned.empty())
        return "attachment";
    return unicode::take(cleaned, k_max_name_chars);
}

// Refusals come in a fixed order: size, then extension, then content, so an oversized file is
// reported as too large whatever its type. The extension decides the reader; content is consulted
// only when the extension is unknown or absent, or to confirm that a text file is text.
Result<Attachment> read_attachment(std::string_view name, std::string_view bytes, const PdfExtractor& pdf, NameKind name_kind)
{
    if (bytes.size() > k_max_attachment_bytes)
        return too_large(bytes.size());

    auto extension = file_extension(name);
    ReaderKind kind = ReaderKind::Text;
    // The extension can hold arbitrary bytes from a path, so it is made valid UTF-8 before it
    // becomes a label.
    std::string label = extension ? unicode::make_valid(*extension) : "text";
    if (extension == "pdf") {
        kind = ReaderKind::Pdf;
    } else if (extension == "docx") {
        kind = ReaderKind::Docx;
    } else if (extension && is_text_extension(*extension)) {
        kind = ReaderKind::Text;
    } else if (extension && is_refused_extension(*extension)) {
        return attachment_error(AttachmentErrorKind::Unsupported,
            zuvo::format("This kind of file (.{}) is not supported yet.", *extension));
    } else if (looks_binary(bytes)) {
        return attachment_error(AttachmentErrorKind::Unsupported, "This kind of file is not supported yet.");
    }

    // Text files are cleaned straight from the bytes; clean_text puts U+FFFD for invalid UTF-8.
    std::string extracted;
    // A view of either the input or `extracted`. It must be pointed anew each time `extracted` is
    // replaced.
    std::string_view source = bytes;
    switch (kind) {
    case ReaderKind::Text:
        // Reached with a NUL only by known text extensions; unknown ones were already refused as
        // unsupported.
        if (looks_binary(bytes))
            return attachment_error(AttachmentErrorKind::Binary, "This file looks like a binary file, not text.");
        break;
    case ReaderKind::Pdf: {
        auto read = read_pdf_text(bytes, pdf);
        ZUVO_TRY(read);
        extracted = std::move(read).value();
        source = extracted;
        break;
    }
    case ReaderKind::Docx: {
        auto read = read_docx_text(bytes);
        ZUVO_TRY(read);
        extracted = std::move(read).value();
        source = extracted;
        break;
    }
    }

    // Line ends become LF before cleaning, which would remove a CR and run the lines together.
    if (source.find('\r') != std::string_view::npos) {
        // Built in a separate string because `source` may be a view of `extracted`, which must
        // stay intact until the copy is done.
        std::string unified;
        unified.reserve(source.size());
        append_line_feeds(unified, source);
        extracted = std::move(unified);
        source = extracted;
    }
    // Trimmed after cleaning, since a removed character can hide blanks: a byte order mark
    // followed by spaces leaves only the spaces to trim.
    std::string text = unicode::trim(clean_text(source));
    // `source` may dangle from here on and is not read again.
    extracted = std::string(); // its memory goes before the bound and the name
    if (text.empty())
        return empty_error(kind);
    Attachment out;
    // A text of no more bytes than the limit has no more characters either.
    if (text.size() > k_max_text_chars) {
        auto cut = unicode::take(text, k_max_text_chars);
        // The limit counts characters while size() counts bytes, so multi-byte text can get here
        // and still fit; `cut` is then as long as `text` and nothing is marked truncated.
        out.truncated = cut.size() < text.size();
        if (out.truncated)
            text = std::move(cut);
    }
    out.text = std::move(text);
    out.name = clean_attachment_name(name, name_kind);
    out.type_label = std::move(label);
    // The size of the file as given, not of the extracted or shortened text.
    out.size_bytes = bytes.size();
    return out;
}

} // namespace zuvo::attachments
