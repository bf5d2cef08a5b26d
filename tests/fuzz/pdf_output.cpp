// The PDF worker's output as the application decodes it: the first byte picks how the worker ended,
// the rest is what it wrote.
#include "attachments/attachment.h"
#include "attachments/pdf.h"
#include "attachments/reader.h"
#include "common/unicode.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::attachments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    process::Output ran;
    ran.signal = data[0] & 0x80 ? 9 : 0;
    ran.exit_code = ran.signal ? -1 : data[0] % 4;
    ran.stdout_text = std::string(fuzz::bytes_of(data + 1, size - 1));
    auto text = pdf_worker_text(ran);
    if (text.ok()) {
        FUZZ_CHECK(ran.exit_code == k_pdf_worker_text);
        FUZZ_CHECK(unicode::is_valid_utf8(*text));
        FUZZ_CHECK(unicode::is_valid_utf8(clean_text(*text)));
    } else {
        FUZZ_CHECK(kind_of(text.error()) == AttachmentErrorKind::Unreadable);
    }
    return 0;
}
