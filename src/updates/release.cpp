// The release check.
#include "updates/release.h"

#include <algorithm>
#include <cctype>

#include "common/format.h"
#include "common/http_transfer.h"
#include "common/test_endpoints.h"
#include "common/unicode.h"

namespace zuvo::updates {

namespace {

constexpr const char* k_installer_suffix = ".deb";
constexpr std::string_view k_arch_words[] = {"x64", "x86_64", "amd64"};
constexpr std::string_view k_other_arch_words[] = {"aarch64", "arm64"};

constexpr const char* k_unreachable = "Zuvo could not reach GitHub. Check your internet connection and try again.";
constexpr const char* k_unreadable = "GitHub sent an answer Zuvo could not read.";

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Accepts digits alone: empty text, a sign or a space gives nothing, and so does a value that does
// not fit 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        // Tests before multiplying, as the product could wrap. With value 1844674407370955161 the
        // digit 5 still fits and gives the maximum, while for 6 the bound drops to
        // 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - d) / 10)
            return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

// Gives one part more than there are separators, so never an empty list: "" yields one empty part
// and "1..2" yields "1", "" and "2". The parts point into the text behind `s`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view s, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// Numbers compare by value and rank below words, so 2 < 10 < "beta". Digits too large for 64 bits
// fail to parse and are compared as words.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b)
{
    auto na = parse_u64(a), nb = parse_u64(b);
    if (na && nb)
        return *na <=> *nb;
    if (na)
        return std::strong_ordering::less;
    if (nb)
        return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// Field readers: a wrong type fails the whole answer.
struct Reader {
    // Goes from true to false and never back. The readers return a placeholder after a mismatch
    // and carry on, so the caller must check this at the end, before using what was read.
    bool ok = true;

    const OrderedJson* member(const OrderedJson& object, const char* key)
    {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    std::string required_string(const OrderedJson& object, const char* key)
    {
        auto* v = member(object, key);
        if (!v || !v->is_string()) {
            ok = false;
            return {};
        }
        return v->get<std::string>();
    }
    // A missing key and a null both mean no value, without failing the answer; anything else but a
    // string fails it.
    std::optional<std::string> nullable_string(const OrderedJson& object, const char* key)
    {
        auto* v = member(object, key);
        if (!v || v->is_null())
            return std::nullopt;
        if (!v->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    bool flag(const OrderedJson& object, const char* key)
    {
        auto* v = member(object, key);
        if (!v)
            return false;
        if (!v->is_boolean()) {
            ok = false;
            return false;
        }
        return v->get<bool>();
    }
    std::uint64_t size(const OrderedJson& object, const char* key)
    {
        auto* v = member(object, key);
        if (!v)
            return 0;
        // Takes a whole number of zero or more whether the parser stored it as signed or unsigned;
        // -1 and 1.5 fail. A missing size is 0, which judge_release treats as unknown.
        if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
            ok = false;
            return 0;
        }
        return v->get<std::uint64_t>();
    }
};

UpdateOutcome no_release(const std::string& current)
{
    UpdateOutcome outcome;
    outcome.status = UpdateOutcome::Status::NoRelease;
    outcome.current = current;
    return outcome;
}

} // namespace

OrderedJson UpdateOutcome::to_json() const
{
    OrderedJson j = OrderedJson::object();
    switch (status) {
    case Status::NoRelease:
        j["status"] = "no-release";
        j["current"] = current;
        break;
    case Status::UpToDate:
        j["status"] = "up-to-date";
        j["current"] = current;
        j["latest"] = latest;
        break;
    case Status::Available:
        j["status"] = "available";
        j["current"] = current;
        j["latest"] = latest;
        j["notes"] = notes;
        j["page_url"] = page_url;
        j["installable"] = installable;
        // Written as null when empty, so the "available" case has the same keys whatever the
        // release holds.
        j["reason"] = reason ? OrderedJson(*reason) : OrderedJson(nullptr);
        j["size_bytes"] = size_bytes ? OrderedJson(*size_bytes) : OrderedJson(nullptr);
        break;
    }
    return j;
}

ReleaseService ReleaseService::for_app()
{
    // Starts from the build settings. A test endpoint replaces the API base or the site when it is
    // set; the two timeouts are not listed and keep their defaults.
    ReleaseService service {ZUVO_RELEASE_API_BASE, ZUVO_RELEASE_SITE, ZUVO_RELEASE_REPOSITORY, std::nullopt, {}};
    const auto& seam = test_endpoints();
    if (seam.release_api_base)
        service.api_base = *seam.release_api_base;
    if (seam.release_site)
        service.site = *seam.release_site;
    service.ca_file = seam.ca_file;
    service.connect_to = seam.connect_to;
    return service;
}

// The closing slash matters: lies_under refuses a prefix whose path does not end in one, and it
// keeps "download" from matching "downloads".
std::string ReleaseService::download_prefix() const { return site + "/" + repository + "/releases/download/"; }
std::string ReleaseService::page_prefix() const { return site + "/" + repository + "/"; }

namespace {

bool has_control(std::string_view s)
{
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is
    // signed and passing for control characters.
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The decoded path's segments, or nothing when one is a dot segment, an inner one is empty, or a
// control character or backslash appears.
std::optional<std::vector<std::string_view>> plain_segments(std::string_view path)
{
    if (!path.starts_with("/") || has_control(path) || path.find('\\') != std::string_view::npos)
        return std::nullopt;
    // Drops the leading slash first, so "/a/b/" gives "a", "b" and "". That last empty part is
    // allowed, which lets a folder path through; "/a//b" is refused.
    auto segments = split(path.substr(1), '/');
    for (std::size_t i = 0; i < segments.size(); ++i)
        if (segments[i] == "." || segments[i] == ".." || (segments[i].empty() && i + 1 < segments.size()))
            return std::nullopt;
    return segments;
}

} // namespace

bool lies_under(std::string_view url, std::string_view prefix)
{
    using Part = http::Url::Part;
    using Form = http::Url::Form;
    // A match in the text is necessary but not enough: the prefix followed by "../../other" also
    // begins with it, so the parsed URL is compared below.
    if (!url.starts_with(prefix) || has_control(url))
        return false;
    // As written: curl would take plain dot segments out before they could be seen.
    auto parsed = http::Url::parse(url, http::Url::Path::AsWritten);
    auto base = http::Url::parse(prefix, http::Url::Path::AsWritten);
    if (!parsed.ok() || !base.ok())
        return false;
    for (Part part : {Part::Scheme, Part::Host, Part::Port, Part::User, Part::Password, Part::Options, Part::ZoneId})
        if (parsed->part(part) != base->part(part))
            return false;
    // Decoded before splitting, so "%2e%2e" shows up as ".." and "%2f" separates segments like a
    // plain slash.
    auto path = parsed->part(Part::Path, Form::Decoded);
    auto base_path = base->part(Part::Path, Form::Decoded);
    if (!path || !base_path)
        return false;
    auto segments = plain_segments(*path);
    auto wanted = plain_segments(*base_path);
    // The prefix ends with "/": its last segment is empty and stands for at least one more.
    if (!segments || !wanted || wanted->back() != "" || segments->size() < wanted->size())
        return false;
    // For a prefix path of "/o/r/releases/download/", `wanted` has five segments and the first
    // four must match; "/o/r/releases/download/v1/a.deb" has six and passes.
    return std::equal(wanted->begin(), wanted->end() - 1, segments->begin());
}

std::optional<ReleaseVersion> parse_version(std::string_view text)
{
    // Must stay alive to the end: `rest`, `core` and the parts are views into it.
    std::string trimmed = unicode::trim(text);
    std::string_view rest = trimmed;
    if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V'))
        rest.remove_prefix(1);
    // Build metadata goes before the dash is looked for, so "1.2.3+a-b" has no pre-release part,
    // and "v1.2.3-rc.1+5" gives 1.2.3 with "rc.1".
    if (auto plus = rest.find('+'); plus != std::string_view::npos)
        rest = rest.substr(0, plus);
    ReleaseVersion version;
    std::string_view core = rest;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        core = rest.substr(0, dash);
        std::string_view pre = rest.substr(dash + 1);
        if (pre.empty())
            return std::nullopt;
        version.pre = std::string(pre);
    }
    auto parts = split(core, '.');
    if (parts.size() != 3)
        return std::nullopt;
    auto major = parse_u64(parts[0]), minor = parse_u64(parts[1]), patch = parse_u64(parts[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering compare_versions(const ReleaseVersion& a, const ReleaseVersion& b)
{
    if (auto c = a.major <=> b.major; c != 0)
        return c;
    if (auto c = a.minor <=> b.minor; c != 0)
        return c;
    if (auto c = a.patch <=> b.patch; c != 0)
        return c;
    // With equal numbers, the version without a pre-release part is the higher one: 1.0.0-rc.1 <
    // 1.0.0.
    if (!a.pre && !b.pre)
        return std::strong_ordering::equal;
    if (!a.pre)
        return std::strong_ordering::greater;
    if (!b.pre)
        return std::strong_ordering::less;
    auto ia = split(*a.pre, '.'), ib = split(*b.pre, '.');
    for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i)
        if (auto c = compare_identifiers(ia[i], ib[i]); c != 0)
            return c;
    // Reached when the shared identifiers are equal; the longer list wins, so "rc" < "rc.1".
    return ia.size() <=> ib.size();
}

Result<Release> parse_release(std::string_view text)
{
    auto parsed = parse_json_strict(text);
    if (!parsed.ok() || !parsed->is_object())
        return Error(k_unreadable);
    Reader r;
    Release release;
    release.tag_name = r.required_string(*parsed, "tag_name");
    release.body = r.nullable_string(*parsed, "body");
    release.html_url = r.required_string(*parsed, "html_url");
    release.draft = r.flag(*parsed, "draft");
    release.prerelease = r.flag(*parsed, "prerelease");
    if (auto* assets = r.member(*parsed, "assets")) {
        if (!assets->is_array())
            return Error(k_unreadable);
        for (const auto& a : *assets) {
            if (!a.is_object())
                return Error(k_unreadable);
            Asset asset;
            asset.name = r.required_string(a, "name");
            asset.size = r.size(a, "size");
            asset.browser_download_url = r.required_string(a, "browser_download_url");
            asset.digest = r.nullable_string(a, "digest");
            release.assets.push_back(std::move(asset));
        }
    }
    // One check for the fields of the release and its assets; placeholders from failed reads never
    // get past it.
    if (!r.ok)
        return Error(k_unreadable);
    return release;
}

// Works in two passes so that an explicit match wins over list order: from zuvo_arm64.deb,
// zuvo.deb and zuvo_amd64.deb it picks the last.
std::optional<Asset> choose_installer(const std::vector<Asset>& assets)
{
    std::vector<const Asset*> candidates;
    for (const auto& a : assets)
        if (ascii_lower(a.name).ends_with(k_installer_suffix))
            candidates.push_back(&a);
    auto has_any = [](const std::string& name, const auto& words) {
        return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) { return name.find(w) != std::string::npos; });
    };
    for (const Asset* a : candidates)
        if (has_any(ascii_lower(a->name), k_arch_words))
            return *a;
    // Second pass: a name without an architecture word, such as zuvo.deb, will do; one marked
    // arm64 will not, and if nothing else is there the result is empty.
    for (const Asset* a : candidates)
        if (!has_any(ascii_lower(a->name), k_other_arch_words))
            return *a;
    return std::nullopt;
}

std::optional<std::string> parse_sha256_digest(const Asset& asset)
{
    if (!asset.digest || !asset.digest->starts_with("sha256:"))
        return std::nullopt;
    std::string hex = ascii_lower(std::string_view(*asset.digest).substr(7));
    if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return hex;
}

Result<ReleaseCheck> judge_release(const Release& release, const std::string& current, const ReleaseService& service)
{
    // Comes before the version checks, so a draft or pre-release gives "no-release" even if its
    // tag or the running version cannot be parsed.
    if (release.draft || release.prerelease)
        return ReleaseCheck {no_release(current), std::nullopt};
    auto running = parse_version(current);
    if (!running)
        return Error("Zuvo does not know its own version number.");
    auto latest = parse_version(release.tag_name);
    if (!latest)
        return Error(zuvo::format("The newest release has an unusual name ({}).", release.tag_name));

    UpdateOutcome outcome;
    outcome.current = current;
    // The text shown is the tag without its leading v, not the parsed version, so build metadata
    // stays: "v1.4.0+5" becomes "1.4.0+5".
    std::string_view tag = release.tag_name;
    while (!tag.empty() && (tag.front() == 'v' || tag.front() == 'V'))
        tag.remove_prefix(1);
    outcome.latest = std::string(tag);
    // An equal or older release counts as up to date; since build metadata is not compared,
    // 1.4.0+5 is no update for 1.4.0.
    if (compare_versions(*latest, *running) != std::strong_ordering::greater) {
        outcome.status = UpdateOutcome::Status::UpToDate;
        return ReleaseCheck {outcome, release};
    }
    outcome.status = UpdateOutcome::Status::Available;
    outcome.notes = unicode::take(release.body.value_or(""), k_max_notes_chars);
    outcome.page_url = release.html_url;
    // The release stays Available even when it cannot be installed: the first obstacle found
    // becomes the reason, and `installable` is simply the absence of one. The address is checked
    // only once there is an installer with a usable digest.
    auto installer = choose_installer(release.assets);
    if (!installer)
        outcome.reason = "There is no installer for this computer in that release.";
    else if (!parse_sha256_digest(*installer))
        outcome.reason = "The installer has no checksum to verify it with.";
    else if (!lies_under(installer->browser_download_url, service.download_prefix()))
        outcome.reason = "The installer is not hosted where Zuvo expects it.";
    outcome.installable = !outcome.reason;
    if (installer && installer->size != 0)
        outcome.size_bytes = installer->size;
    return ReleaseCheck {outcome, release};
}

Result<ReleaseCheck> check_latest_release(const std::string& current, const ReleaseService& service)
{
    http::Request request;
    request.url = service.api_base + "/repos/" + service.repository + "/releases/latest";
    request.headers = {{"Accept", "application/vnd.github+json"}};
    request.user_agent = "Zuvo-update-check";
    request.connect_timeout = service.connect_timeout;
    request.overall_timeout = service.overall_timeout;
    request.follow_redirects = true;
    request.max_redirects = 10;
    request.protocols = http::Protocols::Https; // redirects too: what the download trusts never comes in clear
    request.proxy = http::Proxy::None;
    request.ca_file = service.ca_file;
    request.connect_to = service.connect_to;
    auto fetched = http::fetch_text(request, k_max_release_answer);
    if (!fetched.ok())
        return fetched.error();
    const auto& [outcome, body] = *fetched;
    // An answer over the limit is told apart from a failed transfer so that its status is still
    // judged: a long 404 still means no release, and a long 200 is called unreadable rather than
    // unreachable.
    const bool too_long = outcome.aborted && body.size() > k_max_release_answer;
    if (!outcome.ok() && !too_long)
        return Error(k_unreachable);
    switch (outcome.status) {
    case 200: break;
    // GitHub answers 404 when the repository has no published release, so this is a normal
    // outcome, not an error.
    case 404: return ReleaseCheck {no_release(current), std::nullopt};
    case 403:
    case 429: return Error("GitHub is asking Zuvo to slow down. Please try again in a little while.");
    default: return Error(zuvo::format("GitHub answered with an error (HTTP {}).", outcome.status));
    }
    if (too_long)
        return Error(k_unreadable);
    auto release = parse_release(body);
    ZUVO_TRY(release);
    return judge_release(*release, current, service);
}

} // namespace zuvo::updates
