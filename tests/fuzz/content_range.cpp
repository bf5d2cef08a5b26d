// The download answer's range and length headers: parse_content_range, parse_u64 and visible_ascii.
#include <string>

#include "download/content_range.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::bytes_of(data, size);
    auto range = parse_content_range(text);
    if (range.form == ContentRange::Form::Invalid)
        FUZZ_CHECK(range == ContentRange::invalid());
    if (range.form == ContentRange::Form::Range && range.total)
        FUZZ_CHECK(text.find('/') != std::string_view::npos);

    if (auto n = parse_u64(text)) {
        // Decimal digits only: the number written back is the text without its "+" and leading zeros.
        auto digits = text.substr(text.starts_with('+') ? 1 : 0);
        auto first = digits.find_first_not_of('0');
        auto written = std::to_string(*n);
        FUZZ_CHECK(first == std::string_view::npos ? written == "0" : written == digits.substr(first));
    }
    (void)visible_ascii(text);
    return 0;
}
