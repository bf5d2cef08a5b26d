// The release answer: parse_release, the installer's choice and digest, and the judgement against
// this version.
#include "common/http_transfer.h"
#include "common/unicode.h"
#include "tests/fuzz/fuzz_support.h"
#include "updates/release.h"

using namespace zuvo;
using namespace zuvo::updates;

// Runs one release answer through parsing, digest reading, installer choice and judgement,
// stopping early where parsing or judgement refuses it. The installer chosen here is held against
// the outcome, so an installable one must have a readable digest and a download address under the
// service's prefix.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto release = parse_release(fuzz::bytes_of(data, size));
    if (!release.ok())
        return 0;
    // An asset without a readable digest is passed over; a SHA-256 digest is 32 bytes, so 64 hex
    // digits.
    for (auto& asset : release->assets)
        if (auto digest = parse_sha256_digest(asset))
            FUZZ_CHECK(digest->size() == 64);
    auto installer = choose_installer(release->assets);
    if (installer)
        FUZZ_CHECK(unicode::is_valid_utf8(installer->name));

    // Fixed values leave the release as the only thing that varies; the literal path checked below
    // must match this repository.
    ReleaseService service;
    service.api_base = "https://api.github.com";
    service.site = "https://github.com";
    service.repository = "owner/zuvo";
    auto check = judge_release(*release, "0.1.1", service);
    if (!check.ok())
        return 0;
    const auto& outcome = check->outcome;
    FUZZ_CHECK(unicode::length(outcome.notes) <= k_max_notes_chars);
    if (outcome.installable) {
        FUZZ_CHECK(outcome.status == UpdateOutcome::Status::Available && installer);
        FUZZ_CHECK(parse_sha256_digest(*installer).has_value());
        FUZZ_CHECK(installer->browser_download_url.starts_with(service.download_prefix()));
        // What curl asks for lies under the download path, and still does for a server that decodes it.
        auto asked = http::Url::parse(installer->browser_download_url);
        FUZZ_CHECK(asked.ok());
        auto path = asked->part(http::Url::Part::Path, http::Url::Form::Decoded);
        FUZZ_CHECK(path && path->starts_with("/owner/zuvo/releases/download/"));
        // The added slash catches a dot segment at the very end: "/a/.." becomes "/a/../".
        FUZZ_CHECK((*path + "/").find("/../") == std::string::npos && (*path + "/").find("/./") == std::string::npos);
        FUZZ_CHECK(path->find('\\') == std::string::npos);
    }
    FUZZ_CHECK(parse_json(dump(outcome.to_json())).ok());
    return 0;
}
