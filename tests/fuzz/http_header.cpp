// The pages' HTTP header reader over the header lines of an answer (the input cut after each line
// feed, as curl hands them over). The headers kept are those after the last status line, names
// without a colon, values without leading blanks or a line end; the page's answer of them is JSON.
#include <string>

#include "common/json.h"
#include "desktop/http_fetch.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = fuzz::bytes_of(data, size);
    desktop::HttpResponse response;
    std::size_t since_status = 0;
    std::size_t at = 0;
    while (at < input.size()) {
        auto end = input.find('\n', at);
        auto line = input.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at);
        at += line.size();
        desktop::take_header(response, line);
        if (line.starts_with("HTTP/"))
            since_status = 0;
        else if (line.find(':') != std::string_view::npos)
            ++since_status;
        FUZZ_CHECK(response.headers.size() == since_status);
    }
    auto no_line_end = [](const std::string& s) { return s.find('\n') == std::string::npos && !s.ends_with('\r'); };
    FUZZ_CHECK(no_line_end(response.status_text));
    for (auto& [name, value] : response.headers) {
        FUZZ_CHECK(name.find(':') == std::string::npos && no_line_end(value));
        FUZZ_CHECK(!value.starts_with(' ') && !value.starts_with('\t'));
    }
    OrderedJson headers = OrderedJson::array();
    for (auto& [name, value] : response.headers)
        headers.push_back(OrderedJson::array({name, value}));
    FUZZ_CHECK(parse_json(dump(OrderedJson {{"statusText", response.status_text}, {"headers", headers}})).ok());
    return 0;
}
