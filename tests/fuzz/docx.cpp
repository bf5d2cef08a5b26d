// The whole .docx reader (libzip in memory). With the first byte's lowest bit set, the rest is a file's
// bytes as they come. Otherwise the target builds the archive with libzip from the input's parts
// (cut at 0xff bytes: the main part, then other entries), so that every input's XML reaches the walk
// rather than a checksum; the first byte also picks deflate or stored, a main part under a near name,
// and a declared size written over the real one (four bytes after the first). The answer must be
// the walk's answer of the main part, and each refusal of its kind: zip-bomb for every main part
// declared past the bound and for nothing else, unreadable otherwise.
#include <zip.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "attachments/attachment.h"
#include "attachments/docx.h"
#include "tests/fuzz/fuzz_split.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::attachments;

namespace {

enum : std::uint8_t { k_raw = 1, k_deflate = 2, k_near_name = 4, k_declared = 8 };
// Not a size: it says the size is in a ZIP64 field, which these archives lack, so they are damaged.
constexpr std::uint32_t k_zip64_size = 0xffffffff;

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// The archive's bytes: `main` first (as word/document.xml or a near name), then `others`.
std::string build_archive(const std::string& main, const std::vector<std::string>& others, std::uint8_t flags)
{
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> memory(zip_source_buffer_create(nullptr, 0, 0, &error));
    zip_error_fini(&error);
    FUZZ_CHECK(memory);
    zip_source_keep(memory.get());
    zip_error_init(&error);
    zip_t* archive = zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error);
    zip_error_fini(&error);
    FUZZ_CHECK(archive);
    auto add = [&](const std::string& name, const std::string& bytes) {
        zip_source_t* part = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        FUZZ_CHECK(part);
        zip_int64_t index = zip_file_add(archive, name.c_str(), part, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(part);
            std::abort();
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), flags & k_deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    };
    add(flags & k_near_name ? "word/Document.xml" : std::string(k_docx_document_entry), main);
    for (std::size_t i = 0; i < others.size(); ++i)
        add("word/part" + std::to_string(i) + ".xml", others[i]);
    FUZZ_CHECK(zip_close(archive) == 0);

    FUZZ_CHECK(zip_source_open(memory.get()) == 0);
    zip_source_seek(memory.get(), 0, SEEK_END);
    auto length = zip_source_tell(memory.get());
    zip_source_seek(memory.get(), 0, SEEK_SET);
    std::string bytes(static_cast<std::size_t>(length), '\0');
    FUZZ_CHECK(zip_source_read(memory.get(), bytes.data(), bytes.size()) == length);
    zip_source_close(memory.get());
    return bytes;
}

void put32(std::string& bytes, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(v >> (8 * i));
}

// The main part's uncompressed size in its local header (the first) and its central directory record.
void declare_size(std::string& bytes, std::uint32_t declared)
{
    FUZZ_CHECK(bytes.compare(0, 4, "PK\x03\x04") == 0);
    put32(bytes, 22, declared);
    // The first record of the central directory, where the end record (no comment) says it starts.
    FUZZ_CHECK(bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0);
    std::size_t central = 0;
    for (int i = 3; i >= 0; --i)
        central = central << 8 | static_cast<std::uint8_t>(bytes[bytes.size() - 22 + 16 + i]);
    FUZZ_CHECK(central + 46 <= bytes.size() && bytes.compare(central, 4, "PK\x01\x02") == 0);
    put32(bytes, central + 24, declared);
}

void check_built(const std::uint8_t* data, std::size_t size, std::uint8_t flags)
{
    std::optional<std::uint32_t> declared;
    if (flags & k_declared) {
        if (size < 4)
            return;
        declared = static_cast<std::uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24));
        data += 4;
        size -= 4;
    }
    auto parts = fuzz::split_input(fuzz::bytes_of(data, size), '\xff');
    std::string main = parts.front();
    parts.erase(parts.begin());
    auto bytes = build_archive(main, parts, flags);
    if (declared)
        declare_size(bytes, *declared);

    auto text = read_docx_text(bytes);
    if (text.ok()) {
        FUZZ_CHECK(!(flags & k_near_name));
        FUZZ_CHECK(!declared || *declared <= k_max_docx_xml_bytes);
        auto walked = docx_xml_text(main);
        FUZZ_CHECK(walked.ok() && *walked == *text);
        return;
    }
    auto kind = kind_of(text.error());
    FUZZ_CHECK(kind == AttachmentErrorKind::Unreadable || kind == AttachmentErrorKind::ZipBomb);
    // A bomb is refused as one, and only a bomb: every main part declared past the bound.
    if (kind == AttachmentErrorKind::ZipBomb)
        FUZZ_CHECK(declared && *declared > k_max_docx_xml_bytes);
    if (flags & k_near_name)
        FUZZ_CHECK(kind == AttachmentErrorKind::Unreadable);
    else if (declared && *declared > k_max_docx_xml_bytes && *declared != k_zip64_size)
        FUZZ_CHECK(kind == AttachmentErrorKind::ZipBomb);
    // A sound archive is refused only for the walk's own reason.
    if (!declared && !(flags & k_near_name)) {
        auto walked = docx_xml_text(main);
        FUZZ_CHECK(!walked.ok() && walked.error_text() == text.error_text());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] & k_raw) {
        auto text = read_docx_text(fuzz::bytes_of(data + 1, size - 1));
        if (!text.ok()) {
            auto kind = kind_of(text.error());
            FUZZ_CHECK(kind == AttachmentErrorKind::Unreadable || kind == AttachmentErrorKind::ZipBomb);
        }
        return 0;
    }
    check_built(data + 1, size - 1, data[0]);
    return 0;
}
