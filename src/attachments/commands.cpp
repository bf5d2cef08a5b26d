// attachment_from_path and attachment_from_bytes: opening a dropped file safely, naming a pasted one.
#include "attachments/commands.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "attachments/reader.h"
#include "common/file_io.h"
#include "common/unicode.h"

namespace zuvo::attachments {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::RawBody;
using desktop::Runs;

namespace {

// Reads an attachment from a path or from a pasted body and answers the desktop command with JSON.
// Both commands pass through guarded, which turns the result, or an exception, into an Outcome.
// The path route checks the target, opens it, checks what was opened and reads it up to the size
// limit; the pasted route takes its name from a header. Both then hand name and bytes to
// read_attachment, which decides about the content.
Error unreadable(std::string message) { return attachment_error(AttachmentErrorKind::Unreadable, std::move(message)); }
Error could_not_read() { return unreadable("This file could not be read."); }

// The same tests on the path's target and, again, on what was opened.
Result<void> check_target(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return attachment_error(AttachmentErrorKind::Folder, "Folders cannot be attached. Drop the files themselves.");
    if (!S_ISREG(st.st_mode))
        return attachment_error(AttachmentErrorKind::Unsupported, "This is not a regular file.");
    // A file of exactly 5,242,880 bytes passes; one byte more is refused before anything is read.
    if (static_cast<std::uint64_t>(st.st_size) > k_max_attachment_bytes)
        return too_large(static_cast<std::uint64_t>(st.st_size));
    return success();
}

std::string last_component(std::string_view path)
{
    // "/a/b/" gives "b". A path of slashes alone gives an empty name, which read_attachment_file
    // replaces with "attachment".
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    auto cut = path.rfind('/');
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

Outcome answer(const Result<Attachment>& read)
{
    return read.ok() ? Outcome::success(attachment_json(*read)) : Outcome::failure(attachment_error_json(read.error()));
}

// A task that stops abnormally answers like a failed read.
template<typename Fn>
Outcome guarded(Fn&& fn)
{
    // fn runs inside the try, so whatever it throws becomes an ordinary refusal and does not leave
    // the task.
    try {
        return answer(fn());
    } catch (...) {
        return Outcome::failure(attachment_error_json(could_not_read()));
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

Result<Attachment> read_attachment_file(const std::string& path, const PdfExtractor& pdf, const std::function<void()>& before_open)
{
    struct stat own;
    // lstat looks at the link itself, so a link whose target is gone gets past here and gets its
    // own message below.
    if (::lstat(path.c_str(), &own) != 0)
        return unreadable("This file could not be found.");
    std::string target = path;
    if (S_ISLNK(own.st_mode)) {
        // With a null buffer realpath allocates the result, which is freed once it has been
        // copied.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved)
            return unreadable("This link points to nothing.");
        target = resolved;
        std::free(resolved);
    }
    struct stat st;
    if (::stat(target.c_str(), &st) != 0)
        return could_not_read();
    ZUVO_TRY(check_target(st));
    if (before_open)
        before_open();

    // What is opened may no longer be what was tested: never block on it (a FIFO put in its
    // place), and test it again.
    auto fd = open_fd(target, O_RDONLY | O_NONBLOCK);
    if (!fd.ok())
        return could_not_read();
    struct stat opened;
    // fstat asks about the open descriptor, so its answer holds for the very file that is read,
    // whatever the path now points to.
    if (::fstat(fd->get(), &opened) != 0)
        return could_not_read();
    ZUVO_TRY(check_target(opened));
    // The size just measured is no bound for a file still being written, so the read has its own
    // limit.
    auto bytes = read_all(fd->get(), k_max_attachment_bytes);
    if (!bytes.ok()) {
        // Grown past the limit since it was measured.
        if (bytes.error().code == EFBIG)
            return too_large(k_max_attachment_bytes + 1);
        return could_not_read();
    }
    // The name comes from the path as given, not from the link's target: a link notes.txt to
    // /data/x1 is shown as notes.txt.
    std::string name = last_component(path);
    return read_attachment(name.empty() ? "attachment" : name, *bytes, pdf, NameKind::FileName);
}

std::string decode_file_name_header(std::string_view header)
{
    std::string bytes;
    bytes.reserve(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        // The length test keeps both digits inside the header. "a%20b" becomes "a b", while "100%"
        // and "%zz" stay as they are.
        if (header[i] == '%' && i + 2 < header.size()) {
            int high = hex_digit(header[i + 1]);
            int low = hex_digit(header[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high * 16 + low);
                // Together with the loop's own step this passes all three characters of the
                // escape.
                i += 2;
                continue;
            }
        }
        bytes += header[i];
    }
    // Validated only after all escapes are decoded, since one character may span several: "%C3%A9"
    // is valid UTF-8 only as a pair.
    return unicode::make_valid(bytes);
}

std::string pasted_file_name(const std::map<std::string, std::string>& headers)
{
    auto it = headers.find("x-file-name");
    if (it == headers.end())
        return "attachment";
    // Read as unsigned, so bytes from 0x80 up compare as above 0x7E and not as negative numbers.
    // One such byte rejects the whole name; letters outside ASCII have to arrive as escapes.
    for (unsigned char c : it->second) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return "attachment";
    }
    return decode_file_name_header(it->second);
}

std::vector<desktop::CommandSpec> commands(PdfExtractor pdf)
{
    // Each handler holds its own copy of the extractor, as it runs long after this function has
    // returned.
    return {
        {"attachment_from_path", Runs::Task, {{"path", desktop::ArgKind::Text}}, [pdf](CommandContext& ctx) {
             ZUVO_ARG(path, desktop::arg_string(ctx.call, "path"));
             return guarded([&] { return read_attachment_file(path, pdf); });
         }},
        {"attachment_from_bytes", Runs::Task, {{"", desktop::ArgKind::Bytes}}, [pdf](CommandContext& ctx) {
             // The return type is written out because the branches return different types, an
             // Error or a Result.
             return guarded([&]() -> Result<Attachment> {
                 const auto* body = std::get_if<RawBody>(&ctx.call.payload);
                 // The name is worked out before the body is tested, so a payload of another kind
                 // must not be followed through the null pointer here.
                 std::string name = body ? pasted_file_name(body->headers) : "attachment";
                 if (!body)
                     return unreadable("The pasted file could not be read.");
                 // The route keeps only the first bytes of a longer body and counts the rest.
                 if (body->dropped > 0)
                     return too_large(body->bytes.size() + body->dropped);
                 // Reached only with a complete body. For a cut one the refusal above adds the
                 // kept and the dropped bytes, so the message shows the full size.
                 return read_attachment(name, body->bytes, pdf);
             });
         }},
    };
}

} // namespace zuvo::attachments
