// The Word document's XML walk: the run text, tabs and breaks of word/document.xml.
#include "attachments/docx.h"
#include "common/unicode.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = attachments::docx_xml_text(fuzz::bytes_of(data, size));
    // Markup and character references never come out longer than they went in.
    if (text.ok())
        FUZZ_CHECK(text->size() <= size && unicode::is_valid_utf8(*text));
    return 0;
}
