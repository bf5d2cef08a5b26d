// The one test seam for outside addresses: ZUVO_TEST_ENDPOINTS names a JSON file whose members,
// each optional, replace the catalogue, the model server's archive and the release service, and
// add a CA file and host mappings for HTTPS. Honoured only together with ZUVO_AUTOMATION=1.
// Loaded once at start on the main thread; read from any thread afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zuvo {

struct ArchiveSource {
    std::string url;
    std::string sha256;
};

struct TestEndpoints {
    std::optional<std::filesystem::path> catalogue; // a models.json with the test's addresses
    std::optional<std::string> catalogue_text;      // its content, read with the seam
    std::optional<ArchiveSource> model_server_archive;
    std::optional<std::string> release_api_base;
    std::optional<std::string> release_site;
    std::optional<std::string> ca_file;             // trusted besides the system's CAs
    std::vector<std::string> connect_to;            // CURLOPT_CONNECT_TO entries
};

// Reads the seam's JSON text; relative paths are taken from `base` (the file's folder).
// Unknown members, wrong types and an unreadable catalogue are refused with a clear text.
Result<TestEndpoints> parse_test_endpoints(std::string_view json_text, const std::filesystem::path& base = {});

// Whether the environment lets tests drive this run (ZUVO_AUTOMATION=1), which the other test switches need.
bool automation_allowed();
// The file the environment names: nothing unless ZUVO_AUTOMATION is "1" and ZUVO_TEST_ENDPOINTS is set.
std::optional<std::filesystem::path> test_endpoints_file();

// Reads the named file once and keeps what it says for test_endpoints(); logs one warning line
// naming it. Without the environment nothing changes. A second call does nothing.
Result<void> load_test_endpoints();

// What the loaded seam replaces; empty members when it is not in use.
const TestEndpoints& test_endpoints();

// Test hook: replaces what test_endpoints() answers.
void set_test_endpoints(TestEndpoints);

} // namespace zuvo
