// The release check: the latest release of our repository, its version against ours, and whether
// its installer suits this computer. Pure but for check_latest_release, which makes one request.
// Safe from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace zuvo::updates {

inline constexpr std::size_t k_max_notes_chars = 4000;
// The largest release answer read; a longer one is unreadable (real ones are a few KiB).
inline constexpr std::size_t k_max_release_answer = 1024 * 1024;

struct ReleaseVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::optional<std::string> pre; // never empty when present
};

struct Asset {
    std::string name;
    std::uint64_t size = 0;
    std::string browser_download_url;
    std::optional<std::string> digest;
};

struct Release {
    std::string tag_name;
    std::optional<std::string> body;
    std::string html_url;
    bool draft = false;
    bool prerelease = false;
    std::vector<Asset> assets;
};

struct UpdateOutcome {
    enum class Status { Available, UpToDate, NoRelease };
    Status status = Status::NoRelease;
    std::string current;
    std::string latest;
    std::string notes;
    std::string page_url;
    bool installable = false;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> size_bytes;

    // {"status", then the keys of its case, in their order}.
    OrderedJson to_json() const;
};

struct ReleaseCheck {
    UpdateOutcome outcome;
    std::optional<Release> release; // none for "no-release"
};

// Where releases are read and installers expected: the build settings, or the test seam's.
struct ReleaseService {
    std::string api_base;   // "https://api.github.com"
    std::string site;       // "https://github.com"
    std::string repository; // "owner/name"
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;
    std::chrono::milliseconds connect_timeout {10'000};
    std::chrono::milliseconds overall_timeout {20'000};

    static ReleaseService for_app();
    // "{site}/{repository}/releases/download/"
    std::string download_prefix() const;
    // "{site}/{repository}/"
    std::string page_prefix() const;
};

// Whether `url` lies under `prefix` (one of the two above): it begins with the prefix byte for byte,
// holds no control character, and curl's parse of it has the prefix's scheme, host and port, no user,
// and a path of no "." or ".." segment in any spelling (%2e, or behind %2f or a backslash, which
// browsers read as "/") whose segments begin with the prefix's own.
bool lies_under(std::string_view url, std::string_view prefix);

std::optional<ReleaseVersion> parse_version(std::string_view text);
// Semantic-version precedence of `a` against `b`.
std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// Reads a release answer; fails on anything but one JSON object of the right shape.
Result<Release> parse_release(std::string_view text);

// The installer for this computer among the assets, in their order.
std::optional<Asset> choose_installer(const std::vector<Asset>& assets);
// The 64 lower-case hexadecimal digits of a "sha256:" digest.
std::optional<std::string> parse_sha256_digest(const Asset& asset);

// The outcome for an answer already read (404 aside), with `current` as the running version.
Result<ReleaseCheck> judge_release(const Release& release, const std::string& current, const ReleaseService& service);

// One request to the release service and its judgement.
Result<ReleaseCheck> check_latest_release(const std::string& current, const ReleaseService& service = ReleaseService::for_app());

} // namespace zuvo::updates
