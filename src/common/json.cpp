// JSON parsing helpers: the forgiving reader and the strict one that refuses repeated member names.
#include "common/json.h"

#include <set>
#include <vector>

#include "common/format.h"

namespace zuvo {

// Walks the text once with a depth count and two flags, so it needs neither recursion nor a valid
// document. A backslash marks just the next character as escaped: a quote after one backslash
// stays inside the string, a quote after two ends it.
Result<void> check_json_nesting(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counted before comparing: with a limit of 64 the 64th open bracket passes and the
            // 65th fails.
            if (++depth > limit)
                return Error(format("nested deeper than {} levels", limit));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return success();
}

namespace {

template<typename J>
Result<J> parse_bounded(std::string_view text, const JsonWatch<J>& watch)
{
    // Runs before the library sees the text, so a document that nests too deeply is never built.
    ZUVO_TRY(check_json_nesting(text));
    try {
        if (!watch)
            return J::parse(text.begin(), text.end());
        return J::parse(text.begin(), text.end(), [&watch](int depth, nlohmann::json::parse_event_t event, J& parsed) {
            watch(depth, event, parsed);
            // False here would make the library drop the value from the result.
            return true;
        });
    } catch (const nlohmann::json::exception& e) {
        return Error(e.what());
    }
}

} // namespace

Result<Json> parse_json(std::string_view text, const JsonWatch<Json>& watch) { return parse_bounded(text, watch); }

Result<OrderedJson> parse_json_ordered(std::string_view text, const JsonWatch<OrderedJson>& watch)
{
    return parse_bounded(text, watch);
}

namespace {

// Flags the first repeated member name.
struct DuplicateWatch {
    MemberRepeatTracker tracker;
    std::string repeated;

    // Needs the events of one parse in order, since the tracker opens and closes its sets of names
    // by them.
    void on_event(nlohmann::json::parse_event_t event, const OrderedJson& parsed)
    {
        if (tracker.repeats(event, parsed) && repeated.empty())
            repeated = parsed.get<std::string>();
    }
};

} // namespace

std::string json_error_text(const std::string& error)
{
    if (error.rfind("[json.exception.", 0) == 0) {
        auto end = error.find("] ");
        if (end != std::string::npos)
            return error.substr(end + 2);
    }
    return error;
}

Result<OrderedJson> parse_json_strict(std::string_view text)
{
    DuplicateWatch watch;
    auto value = parse_json_ordered(text, [&watch](int, nlohmann::json::parse_event_t event, const OrderedJson& parsed) {
        watch.on_event(event, parsed);
    });
    // A syntax error wins over a repeat seen earlier: {"a":1,"a":2} x reports the trailing text,
    // not the member.
    ZUVO_TRY(value);
    if (!watch.repeated.empty())
        return Error("duplicate member \"" + watch.repeated + "\"");
    return value;
}

bool has_duplicate_keys(std::string_view text)
{
    // Tells a repeat from a syntax error by the opening words of the message that
    // parse_json_strict builds, so the two must change together.
    auto parsed = parse_json_strict(text);
    return !parsed.ok() && parsed.error_text().rfind("duplicate member", 0) == 0;
}

} // namespace zuvo
