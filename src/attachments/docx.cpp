// read_docx_text over libzip: entry count, the exact main-part name, method and size checks,
// a counted read that never trusts the declared size, then the XML walk.
#include "attachments/docx.h"

#include <memory>

#include <zip.h>

#include "attachments/attachment.h"

namespace zuvo::attachments {

namespace {

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
struct ZipSourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};

Error damaged() { return attachment_error(AttachmentErrorKind::Unreadable, "This Word file could not be read (it may be damaged)."); }
Error too_much_text()
{
    return attachment_error(AttachmentErrorKind::ZipBomb, "This Word file expands to far too much text to open safely.");
}

} // namespace

Result<std::string> read_docx_text(std::string_view bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, ZipSourceFree> source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
    zip_error_fini(&error);
    if (!source)
        return damaged();
    zip_error_init(&error);
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source.get(), ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive)
        return damaged();
    source.release(); // the archive owns it now

    zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    if (entries < 0)
        return damaged();
    if (static_cast<std::uint64_t>(entries) > k_max_docx_entries)
        return attachment_error(AttachmentErrorKind::ZipBomb, "This Word file is not safe to open.");

    std::string entry_name(k_docx_document_entry);
    zip_int64_t index = zip_name_locate(archive.get(), entry_name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0)
        return damaged();
    auto at = static_cast<zip_uint64_t>(index);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), at, 0, &stat) != 0)
        return damaged();
    const zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if ((stat.valid & needed) != needed)
        return damaged();
    // libzip would also decode bzip2 and others; only stored and deflate are read here.
    if (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE)
        return damaged();
    if (stat.encryption_method != ZIP_EM_NONE)
        return damaged();
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), at, 0));
    if (!file)
        return damaged();
    if (stat.size > k_max_docx_xml_bytes)
        return too_much_text();

    // libzip does not stop at the declared size, so the bytes are counted here. The declared size,
    // bounded above, sizes the buffer: growing it by doubling would need twice the memory.
    std::string xml;
    xml.reserve(static_cast<std::size_t>(stat.size));
    char buffer[64 * 1024];
    while (true) {
        zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0)
            return damaged();
        if (n == 0)
            break;
        auto got = static_cast<zip_uint64_t>(n);
        if (xml.size() + got > stat.size)
            return damaged();
        if (xml.size() + got > k_max_docx_xml_bytes)
            return too_much_text();
        xml.append(buffer, static_cast<std::size_t>(got));
    }
    return docx_xml_text(xml);
}

} // namespace zuvo::attachments
