// The speech library's identity check.
#include "stt/sherpa_library.h"

#include <string>

#include "common/format.h"
#include "stt/sherpa_api.h"

namespace zuvo::stt {

// Both values must match exactly. The same version number from another commit is refused, as its
// struct layout is not the one measured.
Result<void> check_library_identity(std::string_view version, std::string_view git_sha)
{
    if (version == k_sherpa_version && git_sha == k_sherpa_git_sha)
        return success();
    return Error(zuvo::format("the speech library is version {} ({}), but zuvo needs version {} ({})", version,
                              git_sha, k_sherpa_version, k_sherpa_git_sha));
}

Result<void> check_library()
{
    // Initialised once, with concurrent first callers waiting for the result. A failure is kept
    // too, so later calls return the same error without asking again.
    static const Result<void> checked = []() -> Result<void> {
        try {
            const char* version = SherpaOnnxGetVersionStr();
            const char* sha = SherpaOnnxGetGitSha1();
            // A string_view cannot be built from null; "unknown" matches neither constant and so
            // fails the check.
            return check_library_identity(version ? version : "unknown", sha ? sha : "unknown");
        } catch (const std::exception& e) {
            return Error(zuvo::format("could not read the speech library version: {}", e.what()));
        } catch (...) {
            return Error("could not read the speech library version");
        }
    }();
    return checked;
}

} // namespace zuvo::stt
