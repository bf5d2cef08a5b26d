// The pages' HTTP scope check over any URL text. What it lets through is what curl connects to:
// curl's own reading of the text must be http on 127.0.0.1 port 11434 with no user, the text must be
// the whole text (no NUL that would cut it), and the same URL is refused on another port.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "desktop/http_fetch.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string part_of(CURLU* url, CURLUPart which)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text)
        return "";
    std::string out = text;
    curl_free(text);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::bytes_of(data, size);
    auto checked = desktop::check_http_scope(text);
    if (!checked.ok()) {
        FUZZ_CHECK(checked.error_text() == "url not allowed on the configured scope: " + std::string(text));
        return 0;
    }
    FUZZ_CHECK(text.find('\0') == std::string_view::npos);
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    FUZZ_CHECK(curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK);
    FUZZ_CHECK(part_of(url.get(), CURLUPART_SCHEME) == "http");
    FUZZ_CHECK(part_of(url.get(), CURLUPART_HOST) == "127.0.0.1");
    FUZZ_CHECK(part_of(url.get(), CURLUPART_PORT) == "11434");
    FUZZ_CHECK(part_of(url.get(), CURLUPART_USER).empty() && part_of(url.get(), CURLUPART_PASSWORD).empty());
    FUZZ_CHECK(part_of(url.get(), CURLUPART_URL).starts_with(desktop::k_http_scope));
    FUZZ_CHECK(!desktop::HttpFetcher(11435).check_scope(text).ok());
    return 0;
}
