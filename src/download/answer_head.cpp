// The downloader's status rules over a parsed answer head.
#include "download/answer_head.h"

#include <cstdlib>

#include "common/format.h"

namespace zuvo::download {

namespace {

// Gathers the head of an HTTP answer one line at a time, then turns its status into one action for
// the partial file. `take_line` fills `status` and `headers` until it returns true; `status_rule`
// is meant for the head as it stands then. It reads the two length headers through
// `content_length` and `content_range`, which reject bytes outside visible ASCII before parsing.
std::string_view trim_blanks(std::string_view value)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

} // namespace

bool AnswerHead::take_line(std::string_view line)
{
    if (line.substr(0, 5) == "HTTP/") {
        headers.clear();
        auto space = line.find(' ');
        // Three characters after the first space: "HTTP/2 206" gives 206. No space or no digits
        // there gives 0, which `take_line` treats as no status yet.
        status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return false;
    }
    if (line.empty()) {
        if (status == 0 || (status >= 100 && status <= 199))
            return false;
        return !(status >= 300 && status <= 399 && header("location"));
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string name(line.substr(0, colon));
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // `emplace` keeps the first value when a name repeats.
    headers.emplace(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
    return false;
}

const std::string* AnswerHead::header(const std::string& lower_case_name) const
{
    auto it = headers.find(lower_case_name);
    return it == headers.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> AnswerHead::content_length() const
{
    auto* v = header("content-length");
    return v && visible_ascii(*v) ? parse_u64(*v) : std::nullopt;
}

std::optional<ContentRange> AnswerHead::content_range() const
{
    auto* v = header("content-range");
    if (!v || !visible_ascii(*v))
        return std::nullopt;
    // A malformed header still gives a value, with form Invalid, so callers test the form too.
    return parse_content_range(*v);
}

StatusRule status_rule(const AnswerHead& head, std::uint64_t offset)
{
    // The action starts as Fail, so a status without a branch below, such as 404, is final.
    StatusRule rule;
    const long status = head.status;
    if (status == 200) {
        rule.action = StatusRule::Action::Body;
        rule.range_ignored = offset > 0;
        rule.total = head.content_length();
    } else if (status == 206) {
        auto range = head.content_range();
        // Bytes starting elsewhere would be joined at the wrong place: with 5 bytes on disk,
        // "bytes 4-9/10" is discarded.
        if (!range || range->form != ContentRange::Form::Range || range->start != offset) {
            rule.action = StatusRule::Action::Discard;
            rule.retry_text = "server sent an unexpected byte range";
            return rule;
        }
        rule.action = StatusRule::Action::Body;
        rule.offset = offset;
        rule.total = range->total;
        // The body's length after what is there; a length past the largest size tells nothing.
        if (auto length = head.content_length(); !rule.total && length && *length <= UINT64_MAX - offset)
            rule.total = offset + *length;
    } else if (status == 416) {
        auto range = head.content_range();
        if (range && range->form != ContentRange::Form::Invalid && range->total && *range->total == offset) {
            rule.action = StatusRule::Action::Confirmed;
            rule.offset = offset;
            return rule;
        }
        rule.action = StatusRule::Action::Discard;
        rule.retry_text = "stale partial file discarded";
    } else if (status == 429 || (status >= 500 && status <= 599)) {
        rule.action = StatusRule::Action::Retry;
        rule.retry_text = zuvo::format("HTTP {}", status);
    }
    return rule;
}

} // namespace zuvo::download
