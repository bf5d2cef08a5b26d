// Reading the ZUVO_TEST_ENDPOINTS file.
#include "common/test_endpoints.h"

#include <cstdlib>
#include <mutex>

#include "common/file_io.h"
#include "common/format.h"
#include "common/json.h"
#include "common/log.h"

namespace zuvo {

namespace fs = std::filesystem;

namespace {

std::mutex s_mutex;
TestEndpoints s_endpoints;
bool s_loaded = false;

// `name` only labels the error, so callers pass the place as a reader would look for it, such as
// "connect_to[]". The integer 5 under `ca_file` gives "`ca_file`: invalid type: integer `5`,
// expected a string".
Result<std::string> string_member(const OrderedJson& value, std::string_view name)
{
    if (!value.is_string())
        return Error(zuvo::format("`{}`: {}", name, invalid_type_text(value, "a string")));
    return value.get<std::string>();
}

// With base "/tmp/seam", "models.json" becomes "/tmp/seam/models.json", while "/abs/ca.pem" stays
// as it is. An empty base leaves a relative path alone, to be taken from the working directory.
fs::path resolve(const fs::path& base, const std::string& text)
{
    fs::path p(text);
    return p.is_relative() && !base.empty() ? base / p : p;
}

} // namespace

// The first fault returns its error and drops `out`, so a caller gets either the whole set or none
// of it.
Result<TestEndpoints> parse_test_endpoints(std::string_view json_text, const fs::path& base)
{
    auto parsed = parse_json_strict(json_text);
    if (!parsed.ok())
        return Error(parsed.error_text());
    const auto& doc = *parsed;
    if (!doc.is_object())
        return Error(invalid_type_text(doc, "a map"));
    TestEndpoints out;
    for (const auto& [name, value] : doc.items()) {
        if (name == "catalogue") {
            auto text = string_member(value, name);
            ZUVO_TRY(text);
            out.catalogue = resolve(base, *text);
            // The content is taken at parse time, which makes an unreadable catalogue fail here
            // and not at its first use.
            auto content = read_file(*out.catalogue);
            if (!content.ok())
                return Error(zuvo::format("`catalogue`: {}", content.error_text()));
            out.catalogue_text = std::move(*content);
        } else if (name == "model_server_archive") {
            // Both names present and a size of 2 together rule out extra members. The check also
            // has to come before the two lookups below, which rely on the members being there.
            if (!value.is_object() || !value.contains("url") || !value.contains("sha256") || value.size() != 2)
                return Error("`model_server_archive`: expected a map with exactly `url` and `sha256`");
            auto url = string_member(value["url"], "model_server_archive.url");
            ZUVO_TRY(url);
            auto sha = string_member(value["sha256"], "model_server_archive.sha256");
            ZUVO_TRY(sha);
            out.model_server_archive = ArchiveSource {*url, *sha};
        } else if (name == "release_api_base" || name == "release_site" || name == "ca_file") {
            // The three share the string check, but only `ca_file` is a path and goes through
            // resolve; the other two are kept as written.
            auto text = string_member(value, name);
            ZUVO_TRY(text);
            if (name == "release_api_base")
                out.release_api_base = *text;
            else if (name == "release_site")
                out.release_site = *text;
            else
                out.ca_file = resolve(base, *text).string();
        } else if (name == "connect_to") {
            if (!value.is_array())
                return Error(zuvo::format("`connect_to`: {}", invalid_type_text(value, "a sequence of strings")));
            for (const auto& entry : value) {
                auto text = string_member(entry, "connect_to[]");
                ZUVO_TRY(text);
                out.connect_to.push_back(*text);
            }
        } else {
            // Refused rather than skipped: a misspelt `catalog` would otherwise leave the usual
            // address in use without a word.
            return Error(zuvo::format("unknown member `{}`", name));
        }
    }
    return out;
}

bool automation_allowed()
{
    const char* automation = std::getenv("ZUVO_AUTOMATION");
    return automation && std::string_view(automation) == "1";
}

std::optional<fs::path> test_endpoints_file()
{
    // A variable that is set but empty counts as unset.
    const char* file = std::getenv("ZUVO_TEST_ENDPOINTS");
    if (!automation_allowed() || !file || !*file)
        return std::nullopt;
    return fs::path(file);
}

Result<void> load_test_endpoints()
{
    std::lock_guard lock(s_mutex);
    if (s_loaded)
        return success();
    // Set before the environment is looked at, so the lookup happens once whether it finds no
    // file, fails or succeeds.
    s_loaded = true;
    auto file = test_endpoints_file();
    if (!file)
        return success();
    log::warn("app_lib", "test endpoints from {} replace the outside addresses", file->string());
    auto text = read_file(*file);
    if (!text.ok())
        return Error(zuvo::format("ZUVO_TEST_ENDPOINTS: {}", text.error_text()));
    // The file's own folder is the base, so a seam file and its catalogue can be moved together.
    auto parsed = parse_test_endpoints(*text, file->parent_path());
    if (!parsed.ok())
        return Error(zuvo::format("ZUVO_TEST_ENDPOINTS {}: {}", file->string(), parsed.error_text()));
    // Reached only after a full parse; any failure above leaves the stored endpoints as they were.
    s_endpoints = std::move(*parsed);
    return success();
}

const TestEndpoints& test_endpoints()
{
    std::lock_guard lock(s_mutex);
    return s_endpoints;
}

void set_test_endpoints(TestEndpoints endpoints)
{
    std::lock_guard lock(s_mutex);
    s_endpoints = std::move(endpoints);
    // Marks the seam as loaded, so that a later load_test_endpoints does not overwrite the values
    // given here.
    s_loaded = true;
}

} // namespace zuvo
