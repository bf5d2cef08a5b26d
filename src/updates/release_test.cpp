/*
 * Checks how releases are read and judged: version parsing and ordering, the choice of installer,
 * its digest and address, and the JSON outcome or error text that results. The early tests call
 * the functions directly with literal values and need no network. The outcome tests build release
 * JSON with the helpers below and pass it through parse_release, then judge_release. The last test
 * goes through check_latest_release against a scripted HTTPS server on loopback, where the
 * answer's size, status and connection failures come into play.
 */
#include "updates/release.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/fakes/download_server.h"

using namespace zuvo;
using namespace zuvo::updates;

namespace {

// Flattens a parse result to text so that a table row can hold the expected value: "none" for a
// refused version, and the pre-release part after a dash only when there is one.
std::string show(const std::optional<ReleaseVersion>& v)
{
    if (!v)
        return "none";
    return zuvo::format("{}.{}.{}", v->major, v->minor, v->patch) + (v->pre ? "-" + *v->pre : "");
}

// One base serves as both of the service's addresses, so a single host answers the query and holds
// the pages and downloads. The repository "owner/zuvo" has to match the paths spelled out in the
// tests.
ReleaseService service_at(const std::string& base)
{
    return ReleaseService {base, base, "owner/zuvo", std::nullopt, {}};
}

// The upper-case digits are deliberate input: each asset built with this default also depends on
// the digest being accepted in either case.
const std::string k_digest = "sha256:" + std::string(64, 'A');

// Joins text without escaping, so a tag must not contain quotes or backslashes. `extra` brings its
// own leading comma, as in ,"draft":true, while `assets` is the bare inside of the array.
std::string release_json(const std::string& tag, const std::string& extra = "", const std::string& assets = "")
{
    return R"({"tag_name":")" + tag + R"(","html_url":"https://github.test/owner/zuvo/releases/tag/)" + tag + R"(","body":"Notes")"
        + extra + R"(,"assets":[)" + assets + "]}";
}

// The default size of 1234 comes back as size_bytes in the expected outcome, so the two must
// change together.
std::string asset_json(const std::string& name, const std::string& url, const std::string& digest = k_digest, int size = 1234)
{
    return R"({"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"browser_download_url":")" + url + R"(","digest":")"
        + digest + R"("})";
}

} // namespace

TEST(ReleaseVersion, parsing)
{
    // One leading "v" or "V" is dropped, so "vV1.2.3" still starts with a letter and is refused.
    // Exactly three numbers are required, and build metadata is left out of the result.
    // 18446744073709551615 is the largest unsigned 64-bit value; one more is refused rather than
    // wrapped to 0.
    const std::pair<const char*, const char*> rows[] = {
        {"1.2.3", "1.2.3"}, {"v1.2.3", "1.2.3"}, {"V1.2.3", "1.2.3"}, {"vV1.2.3", "none"}, {" v1.2.3", "1.2.3"},
        {"1.2.3+build.7", "1.2.3"}, {"1.2", "none"}, {"1.2.3.4", "none"}, {"1.2.3-", "none"}, {"1.-2.3", "none"},
        {"1.2.x", "none"}, {"01.2.3", "1.2.3"}, {"1.2.3-rc.1+b", "1.2.3-rc.1"}, {"", "none"}, {"1..3", "none"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"}, {"18446744073709551616.0.0", "none"},
    };
    for (auto [text, expected] : rows)
        EXPECT_EQ(show(parse_version(text)), expected) << text;
}

TEST(ReleaseVersion, precedence)
{
    // The order of this array is the expectation, lowest first. Numeric identifiers sort below
    // words, a longer list above its own prefix, and a pre-release below its release. "beta.2"
    // comes before "beta.11" because 2 and 11 compare as numbers; as text "11" would come first.
    const char* chain[] = {"1.2.3-1", "1.2.3-alpha", "1.2.3-alpha.1", "1.2.3-alpha.beta", "1.2.3-beta", "1.2.3-beta.2",
                           "1.2.3-beta.11", "1.2.3-rc.1", "1.2.3", "1.2.4", "1.10.0", "2.0.0"};
    // Twelve entries give eleven neighbouring pairs; the `i + 1` bound keeps the second index
    // inside the array.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        // The results are dereferenced directly, so an entry added to the chain must be one that
        // parse_version accepts.
        auto a = *parse_version(chain[i]), b = *parse_version(chain[i + 1]);
        EXPECT_EQ(compare_versions(a, b), std::strong_ordering::less) << chain[i] << " < " << chain[i + 1];
        // The reverse order is checked too, since a comparison that answered "less" both ways
        // would pass the first check alone.
        EXPECT_EQ(compare_versions(b, a), std::strong_ordering::greater) << chain[i + 1] << " > " << chain[i];
    }
    auto eq = [](const char* a, const char* b) { return compare_versions(*parse_version(a), *parse_version(b)) == 0; };
    // A leading zero in a numeric identifier does not count: "01" and "1" are both the number 1.
    EXPECT_TRUE(eq("1.2.3-rc.01", "1.2.3-rc.1"));
    EXPECT_TRUE(eq("1.2.3+build.7", "1.2.3"));
    // Too long for 64 bits: compared as text, above any number; "1…" (21 digits) below "9…" (20 digits).
    auto big = *parse_version("1.2.3-100000000000000000000"), nine = *parse_version("1.2.3-99999999999999999999");
    EXPECT_EQ(compare_versions(*parse_version("1.2.3-5"), nine), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(big, nine), std::strong_ordering::less);
}

TEST(ReleaseInstaller, choice_digest_and_origin)
{
    // The assets differ only in name, with a placeholder address and no digest, because the choice
    // is made before either of those is judged.
    auto names = [](std::vector<std::string> names) {
        std::vector<Asset> assets;
        for (auto& n : names)
            assets.push_back(Asset {n, 1, "u", std::nullopt});
        return assets;
    };
    // A name with the x86_64 architecture wins over one that names none, wherever it stands in the
    // list and whatever the case of its extension.
    EXPECT_EQ(choose_installer(names({"App-arm64.deb", "App.deb", "App-x86_64.DEB"}))->name, "App-x86_64.DEB");
    // A package that names no architecture is taken when nothing better is there, but an ARM one
    // is passed over even when it comes first.
    EXPECT_EQ(choose_installer(names({"App-arm64.deb", "App.deb"}))->name, "App.deb");
    EXPECT_FALSE(choose_installer(names({"App-aarch64.deb", "App.zip"})));
    EXPECT_EQ(choose_installer(names({"zuvo_0.2.0_amd64.deb"}))->name, "zuvo_0.2.0_amd64.deb");

    // Accepted is the lower-case prefix "sha256:" followed by exactly 64 hex digits, returned
    // without the prefix and in lower case. One digit too few, one too many or a "g" gives no
    // digest, just as a missing one does.
    const std::pair<std::optional<std::string>, std::optional<std::string>> digests[] = {
        {k_digest, std::string(64, 'a')},
        {"SHA256:" + std::string(64, 'a'), std::nullopt},
        {"sha256:" + std::string(63, 'a'), std::nullopt},
        {"sha256:" + std::string(65, 'a'), std::nullopt},
        {"sha256:" + std::string(63, 'a') + "g", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [digest, expected] : digests)
        EXPECT_EQ(parse_sha256_digest(Asset {"a.deb", 1, "u", digest}), expected) << digest.value_or("(none)");

    auto service = service_at("https://github.test");
    // Version 9.0.0 is newer than 0.1.1 and the asset has a fitting name and digest, so the
    // address alone decides whether the outcome is installable.
    auto outcome_for = [&](const std::string& url) {
        Release release {"v9.0.0", "Notes", "https://github.test/owner/zuvo/releases/tag/v9.0.0", false, false, {Asset {"App.deb", 1, url, k_digest}}};
        return judge_release(release, "0.1.1", service)->outcome;
    };
    // Percent-encoding is not refused as such: %2B is only a plus sign. Dots and an encoded slash
    // after the "?" belong to the query, not to the path.
    for (const char* url : {"https://github.test/owner/zuvo/releases/download/v9/App.deb",
                            "https://github.test/owner/zuvo/releases/download/v9/App%2B1.deb",
                            "https://github.test/owner/zuvo/releases/download/v9/App.deb?x=..%2f"})
        EXPECT_TRUE(outcome_for(url).installable) << url;
    // The address as curl reads it, and as a server that decodes it would: what would leave the
    // repository's download path after the prefix is refused, however it is spelled.
    std::string download = "https://github.test/owner/zuvo/releases/download/";
    // The prefix is compared with its case, so "Owner" is another place. In the first dot-segment
    // row four ".." undo download, releases, zuvo and owner, which leaves
    // /evil/other/releases/download/ on the same host although the text begins with the right
    // prefix.
    const std::string elsewhere[] = {
        "https://elsewhere.test/owner/zuvo/releases/download/v9/App.deb",
        "https://github.test/other/zuvo/releases/download/v9/App.deb",
        "https://github.test/owner/zuvo/archive/App.deb",
        "https://github.test/Owner/zuvo/releases/download/v9/App.deb",
        // dot segments
        download + "../../../../evil/other/releases/download/v9.0.0/zuvo_9.0.0_amd64.deb",
        download + "v9/../../../../other/zuvo/releases/download/v9/App.deb",
        download + "./v9/App.deb",
        // percent-encoded dot segments and slashes, and backslashes
        download + "%2e%2e/%2E%2e/%2e./.%2E/evil/other/releases/download/v9.0.0/zuvo_9.0.0_amd64.deb",
        download + "v9%2f..%2f..%2f..%2f..%2fother%2fzuvo%2freleases%2fdownload%2fv9/App.deb",
        download + "..\\..\\..\\..\\other\\zuvo\\releases\\download\\v9/App.deb",
        download + "v9%5c..%5c..%5cother/App.deb",
        // control characters, plain and encoded
        download + "v9/App.deb\n",
        download + "v9\n/App.deb",
        download + "v9%0a/App.deb",
        download + "v9/App%7f.deb",
        download + "v9/App%00.deb",
        download + "v9\t/App.deb",
        // an empty segment
        download + "/evil/App.deb",
    };
    for (const std::string& url : elsewhere) {
        auto outcome = outcome_for(url);
        EXPECT_FALSE(outcome.installable) << url;
        // The reason is compared as well, so that a row refused for its digest or name would not
        // pass as one refused for its address.
        EXPECT_EQ(outcome.reason, "The installer is not hosted where Zuvo expects it.") << url;
    }
}

TEST(ReleaseCheck, outcomes_and_their_keys)
{
    auto service = service_at("https://github.test");
    std::string url = "https://github.test/owner/zuvo/releases/download/v0.2.0/App.deb";
    // Gives the outcome's JSON, or the error text behind "error: ", so one string comparison
    // covers both. The parse is checked with EXPECT because gtest's fatal assertions need a
    // function that returns void; rows must therefore hold readable JSON.
    auto judged = [&](const std::string& json, const std::string& current = "0.1.1") {
        auto release = parse_release(json);
        EXPECT_TRUE(release.ok()) << json;
        auto check = judge_release(*release, current, service);
        return check.ok() ? check->outcome.to_json().dump() : "error: " + check.error_text();
    };
    // The whole text is compared, so the order of the keys counts too. The tag's "v" is gone from
    // "latest" but stays in the page address.
    EXPECT_EQ(judged(release_json("v0.2.0", "", asset_json("App.deb", url))),
              R"({"status":"available","current":"0.1.1","latest":"0.2.0","notes":"Notes","page_url":"https://github.test/owner/zuvo/releases/tag/v0.2.0","installable":true,"reason":null,"size_bytes":1234})");
    EXPECT_EQ(judged(release_json("v0.1.1")), R"({"status":"up-to-date","current":"0.1.1","latest":"0.1.1"})");
    EXPECT_EQ(judged(release_json("vv0.1.0")), R"(error: The newest release has an unusual name (vv0.1.0).)");
    EXPECT_EQ(judged(release_json("v0.2.0"), "dev"), "error: Zuvo does not know its own version number.");
    // A draft or a pre-release counts as no release at all, even though its version is newer than
    // the current one.
    EXPECT_EQ(judged(release_json("v0.2.0", R"(,"draft":true)")), R"({"status":"no-release","current":"0.1.1"})");
    EXPECT_EQ(judged(release_json("v0.2.0", R"(,"prerelease":true)")), R"({"status":"no-release","current":"0.1.1"})");
    // A size of 0 is reported as null, meaning unknown, and not as an empty installer.
    EXPECT_EQ(judged(release_json("v0.2.0", "", asset_json("App.deb", url, k_digest, 0))).find(R"("size_bytes":null)") != std::string::npos, true);
    // The release is still available without a fitting installer; the size stays null although the
    // ARM asset has one.
    EXPECT_NE(judged(release_json("v0.2.0", "", asset_json("App-aarch64.deb", url))).find(
                  R"("installable":false,"reason":"There is no installer for this computer in that release.","size_bytes":null)"),
              std::string::npos);
    EXPECT_NE(judged(release_json("v0.2.0", "", asset_json("App.deb", url, "md5:x"))).find(
                  R"("reason":"The installer has no checksum to verify it with.")"),
              std::string::npos);

    // Notes: 4,000 characters, not bytes; null body gives "".
    std::string euros;
    for (int i = 0; i < 5000; ++i)
        euros += "\u20ac";
    auto long_notes = parse_release(R"({"tag_name":"v1.0.0","html_url":"h","body":")" + euros + R"("})");
    // Each euro sign takes three bytes in UTF-8, so 4,000 of the 5,000 make 12,000 bytes. A cut at
    // 4,000 bytes would fall inside a character, since 1,333 signs take 3,999.
    EXPECT_EQ(judge_release(*long_notes, "0.1.1", service)->outcome.notes.size(), 4000u * 3);
    auto no_body = parse_release(R"({"tag_name":"v1.0.0","html_url":"h","body":null})");
    EXPECT_EQ(judge_release(*no_body, "0.1.1", service)->outcome.notes, "");
}

TEST(ReleaseCheck, unreadable_answers)
{
    // Reading is strict: a repeated key, text after the object, a wrong type, a missing tag, an
    // asset without an address and a negative size each make the whole answer unreadable, with the
    // same message.
    const char* bodies[] = {
        "not json",
        R"({"tag_name":"v1.0.0","tag_name":"v2.0.0","html_url":"h"})",
        R"({"tag_name":"v1.0.0","html_url":"h"} x)",
        R"({"tag_name":1,"html_url":"h"})",
        R"({"html_url":"h"})",
        R"({"tag_name":"v1.0.0","html_url":"h","assets":[{"name":"a.deb"}]})",
        R"({"tag_name":"v1.0.0","html_url":"h","assets":[{"name":"a.deb","browser_download_url":"u","size":-1}]})",
        R"({"tag_name":"v1.0.0","html_url":"h","draft":"yes"})",
        R"(["tag_name"])",
    };
    for (const char* body : bodies) {
        auto release = parse_release(body);
        ASSERT_FALSE(release.ok()) << body;
        EXPECT_EQ(release.error_text(), "GitHub sent an answer Zuvo could not read.");
    }
    EXPECT_TRUE(parse_release(R"({"tag_name":"v1.0.0","html_url":"h","unknown":{"x":[1]}}  )").ok()) << "extra keys are read";
}

TEST(ReleaseCheck, against_a_release_service_on_loopback)
{
    std::string latest = "/repos/owner/zuvo/releases/latest";
    test::DownloadServer srv;
    auto service = service_at(srv.https_base);
    service.ca_file = srv.ca_file().string();
    // Keeps the row with the stalled answer short.
    service.overall_timeout = std::chrono::milliseconds(1500);
    auto script = [&](const std::string& answers, const std::string& text = "") {
        OrderedJson path = {{"text", text}, {"answers", OrderedJson::parse(answers)}};
        OrderedJson s = {{latest, path}};
        srv.set_script(s.dump());
    };
    // Unlike `judged` above, this returns the error text without a prefix.
    auto check = [&](const std::string& current = "0.1.1") {
        auto c = check_latest_release(current, service);
        return c.ok() ? c->outcome.to_json().dump() : c.error_text();
    };
    std::string asset_url = srv.https_base + "/owner/zuvo/releases/download/v0.2.0/App.deb";
    script("[{}]", release_json("v0.2.0", "", asset_json("App.deb", asset_url)));
    // gtest evaluates the streamed check() only on failure, so a passing run sends one request
    // here.
    EXPECT_NE(check().find(R"("status":"available")"), std::string::npos) << check();
    auto request = srv.requests().back();
    EXPECT_EQ(request["path"], latest);
    // The service tells clients apart by these two, and the check sends nothing else of its own.
    EXPECT_EQ(request["headers"]["user-agent"], "Zuvo-update-check");
    EXPECT_EQ(request["headers"]["accept"], "application/vnd.github+json");
    std::vector<std::string> names;
    for (const auto& [name, value] : request["headers"].items())
        names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> {"accept", "host", "user-agent"}));

    // The answer is read up to its bound and no further: past it, it is unreadable.
    std::string readable = release_json("v0.2.0", "", asset_json("App.deb", asset_url));
    // Spaces after the closing brace are still valid JSON, so only the length changes. The release
    // text must be shorter than the bound, or the unsigned subtraction would wrap.
    readable.append(k_max_release_answer - readable.size(), ' ');
    script("[{}]", readable);
    EXPECT_NE(check().find(R"("status":"available")"), std::string::npos) << "exactly the bound";
    // The added space would parse well; it is the length, one byte past the bound, that makes the
    // answer unreadable.
    script("[{}]", readable + " ");
    EXPECT_EQ(check(), "GitHub sent an answer Zuvo could not read.");

    const std::pair<const char*, const char*> statuses[] = {
        {R"([{"status":404}])", R"({"status":"no-release","current":"0.1.1"})"},
        {R"([{"status":403}])", "GitHub is asking Zuvo to slow down. Please try again in a little while."},
        {R"([{"status":429}])", "GitHub is asking Zuvo to slow down. Please try again in a little while."},
        {R"([{"status":500}])", "GitHub answered with an error (HTTP 500)."},
        {R"([{"stallAfter":5}])", "Zuvo could not reach GitHub. Check your internet connection and try again."},
        {R"([{"truncateAfter":5}])", "Zuvo could not reach GitHub. Check your internet connection and try again."},
        {R"([{"redirect":"{http}/repos/owner/zuvo/releases/latest"}])",
         "Zuvo could not reach GitHub. Check your internet connection and try again."},
    };
    for (auto [answers, expected] : statuses) {
        // Every row carries a readable, newer release as its text, so a check that overlooked the
        // status or the broken transfer would report an update instead.
        script(answers, release_json("v0.2.0"));
        EXPECT_EQ(check(), expected) << answers;
    }
    EXPECT_EQ(srv.plain_http_requests(), 0u) << "a redirect to plain HTTP is not followed";
    script(R"([{"status":404}])");
    // A 404 is answered before the current version is parsed, so even an odd one is passed back as
    // it stands. With a release to compare, "dev" gave an error above.
    EXPECT_EQ(check("not a version"), R"({"status":"no-release","current":"not a version"})");

    // Comes last because nothing can be asked of the server afterwards. A dead server gives the
    // same text as a stalled or truncated answer.
    srv.kill();
    EXPECT_EQ(check(), "Zuvo could not reach GitHub. Check your internet connection and try again.");
}
