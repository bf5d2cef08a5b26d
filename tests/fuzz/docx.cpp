// The whole .docx reader over the file's bytes (libzip in memory).
#include "attachments/docx.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)attachments::read_docx_text(fuzz::bytes_of(data, size));
    return 0;
}
