// Settings reading rules, sanitiser, the two JSON forms and settings.json through the store facility.
#include "settings/settings.h"

#include <algorithm>
#include <limits>

#include "common/format.h"
#include "common/log.h"
#include "common/unicode.h"
#include "desktop/app.h"
#include "desktop/store.h"

namespace zuvo::settings {

namespace {

// Applies to the model id alone: sanitize_settings passes npos for the device, so that name is
// trimmed but never shortened.
constexpr std::size_t k_model_id_limit = 100;

// Returns a plain Error, which converts to whatever Result the calling reader returns, so each
// reader can hand it straight back.
Error invalid_type(std::string_view path, const std::string& found, std::string_view expected)
{
    return Error(format("{}: invalid type: {}, expected {}", path, found, expected));
}

// The readers are templates because the same rules serve both Json and OrderedJson.
template<typename J>
Result<std::uint32_t> read_u32(const J& value, std::string_view path)
{
    // Only integers written as such: 400.0 and 4e2 parse as floating point and are refused.
    if (value.is_number_unsigned()) {
        // Taken as 64 bits first, so that 4294967296 is seen as too large and refused instead of
        // wrapping to 0.
        auto n = value.template get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(n);
        return Error(format("{}: invalid value: integer `{}`, expected u32", path, n));
    }
    // is_number_integer is also true for unsigned numbers, so the unsigned test has to come first;
    // otherwise a value above the int64 range would be read as a negative one. What arrives here
    // is a negative number, or a value built in code from a signed integer.
    if (value.is_number_integer()) {
        auto n = value.template get<std::int64_t>();
        if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(n);
        return Error(format("{}: invalid value: integer `{}`, expected u32", path, n));
    }
    // Null ends here too: a member written as null is an error, while a missing member keeps its
    // default.
    return invalid_type(path, describe_json_value(value), "u32");
}

// Nothing is coerced: 0, 1 and "true" are refused.
template<typename J>
Result<bool> read_bool(const J& value, std::string_view path)
{
    if (!value.is_boolean())
        return invalid_type(path, describe_json_value(value), "a boolean");
    return value.template get<bool>();
}

template<typename J>
Result<std::string> read_string(const J& value, std::string_view path)
{
    // Tested before the get, which throws on a value of another type; the readers report through
    // Result instead.
    if (!value.is_string())
        return invalid_type(path, describe_json_value(value), "a string");
    return value.template get<std::string>();
}

// Null gives a successful result that holds no text. An empty string is still kept as "" here;
// sanitize_settings later turns it into an absent one.
template<typename J>
Result<std::optional<std::string>> read_optional_string(const J& value, std::string_view path)
{
    if (value.is_null())
        return std::optional<std::string>();
    auto text = read_string(value, path);
    if (!text.ok())
        return text.error();
    return std::optional<std::string>(std::move(text).value());
}

// The match is exact and case-sensitive, so "Chord", the form summon_mode_name prints for the log,
// is refused.
Result<SummonMode> mode_from_name(const std::string& name, std::string_view path)
{
    if (name == "longpress-y")
        return SummonMode::LongpressY;
    if (name == "chord")
        return SummonMode::Chord;
    return Error(format("{}: unknown variant `{}`, expected `longpress-y` or `chord`", path, name));
}

template<typename J>
Result<SummonMode> read_mode(const J& value, std::string_view path)
{
    if (value.is_string())
        return mode_from_name(value.template get<std::string>(), path);
    // The externally tagged form of a unit variant: {"chord": null}.
    if (value.is_object()) {
        // Guards the begin() below: an empty object has no first member to look at, and with two
        // members the choice would be ambiguous.
        if (value.size() != 1)
            return Error(format("{}: invalid value: map of {} members, expected map with a single key", path, value.size()));
        auto it = value.begin();
        // The name is judged before its value, so {"other": 1} is reported as an unknown variant
        // and {"chord": 1} as an invalid type.
        auto mode = mode_from_name(it.key(), path);
        if (!mode.ok())
            return mode;
        if (!it.value().is_null())
            return invalid_type(path, describe_json_value(it.value()), "unit variant");
        return mode;
    }
    return invalid_type(path, describe_json_value(value), "`longpress-y` or `chord`");
}

// Reads a record or section given as an object (by exact member names) or an array (in declaration
// order, possibly shorter). `fields` lists the names; `read(i, value)` reads field i.
template<typename J, typename Read>
Result<void> read_fields(const J& value, std::string_view path, std::initializer_list<const char*> fields, Read&& read)
{
    const std::size_t count = fields.size();
    if (value.is_object()) {
        std::size_t i = 0;
        // Walks the expected names, not the members present, so unknown members are ignored and
        // the first bad field in list order is the one reported. The index advances for a missing
        // name as well: {"chord": "Alt+K"} alone in a summon section calls read(2, ...).
        for (const char* name : fields) {
            auto it = value.find(name);
            if (it != value.end())
                ZUVO_TRY(read(i, *it));
            ++i;
        }
        return success();
    }
    // The position stands for the name: ["chord", 300] as a summon section sets mode and
    // threshold_ms and leaves the chord at its default. An empty array leaves every field at its
    // default.
    if (value.is_array()) {
        if (value.size() > count)
            return Error(format("{}: invalid length {}, expected at most {} elements", path, value.size(), count));
        for (std::size_t i = 0; i < value.size(); ++i)
            ZUVO_TRY(read(i, value[i]));
        return success();
    }
    return invalid_type(path, describe_json_value(value), format("struct {}", path));
}

// Stores a reader's value in its field, or passes the error on with the target untouched. It turns
// Result<T> into the Result<void> that read_fields expects from its callback.
template<typename T>
Result<void> assign(T& target, Result<T> read)
{
    if (!read.ok())
        return read.error();
    target = std::move(read).value();
    return success();
}

// Starts from a default record and overwrites only the fields found. The first error ends the
// reading, and the partly filled record is dropped with it.
template<typename J>
Result<Settings> read_settings(const J& value)
{
    Settings s;
    auto outcome = read_fields(value, "Settings", {"summon", "finalPass", "microphone", "llm", "appearance"},
        [&](std::size_t section, const J& v) -> Result<void> {
            // The case numbers are positions in the name list above, and the field indices below
            // work the same way. A list and its branches must change together: a sixth section
            // without its own case would fall into the default branch and be read as appearance.
            switch (section) {
            case 0:
                return read_fields(v, "summon", {"mode", "threshold_ms", "chord"}, [&](std::size_t f, const J& x) -> Result<void> {
                    if (f == 0)
                        return assign(s.summon.mode, read_mode(x, "summon.mode"));
                    if (f == 1)
                        return assign(s.summon.threshold_ms, read_u32(x, "summon.threshold_ms"));
                    return assign(s.summon.chord, read_string(x, "summon.chord"));
                });
            case 1:
                return read_fields(v, "finalPass", {"enabled", "timeout_seconds"}, [&](std::size_t f, const J& x) -> Result<void> {
                    if (f == 0)
                        return assign(s.final_pass.enabled, read_bool(x, "finalPass.enabled"));
                    return assign(s.final_pass.timeout_seconds, read_u32(x, "finalPass.timeout_seconds"));
                });
            case 2:
                return read_fields(v, "microphone", {"device"}, [&](std::size_t, const J& x) -> Result<void> {
                    return assign(s.microphone.device, read_optional_string(x, "microphone.device"));
                });
            case 3:
                return read_fields(v, "llm", {"model_id"}, [&](std::size_t, const J& x) -> Result<void> {
                    return assign(s.llm.model_id, read_optional_string(x, "llm.model_id"));
                });
            default:
                return read_fields(v, "appearance", {"animations"}, [&](std::size_t, const J& x) -> Result<void> {
                    return assign(s.appearance.animations, read_bool(x, "appearance.animations"));
                });
            }
        });
    if (!outcome.ok())
        return outcome.error();
    return s;
}

// Absent, empty and blank texts all come out absent, so later code has one form of "no choice" to
// handle.
std::optional<std::string> limit_text(const std::optional<std::string>& text, std::size_t limit)
{
    if (!text)
        return std::nullopt;
    // Trimmed first, then cut; the cut text is not trimmed again.
    auto cut = unicode::take(unicode::trim(*text), limit);
    if (cut.empty())
        return std::nullopt;
    return cut;
}

// One builder serves both forms. OrderedJson keeps the order of these assignments, so moving a
// line changes the text of replies and events; Json sorts its members whatever the order here.
template<typename J>
J to_tree(const Settings& s)
{
    // Both branches are wrapped in J because a conditional expression needs one common type; an
    // absent text is written as null, not left out.
    auto optional_text = [](const std::optional<std::string>& t) { return t ? J(*t) : J(nullptr); };
    J summon = J::object();
    summon["mode"] = summon_mode_json(s.summon.mode);
    summon["threshold_ms"] = s.summon.threshold_ms;
    summon["chord"] = s.summon.chord;
    J final_pass = J::object();
    final_pass["enabled"] = s.final_pass.enabled;
    final_pass["timeout_seconds"] = s.final_pass.timeout_seconds;
    J microphone = J::object();
    microphone["device"] = optional_text(s.microphone.device);
    J llm = J::object();
    llm["model_id"] = optional_text(s.llm.model_id);
    J appearance = J::object();
    appearance["animations"] = s.appearance.animations;
    J out = J::object();
    out["summon"] = std::move(summon);
    out["finalPass"] = std::move(final_pass);
    out["microphone"] = std::move(microphone);
    out["llm"] = std::move(llm);
    out["appearance"] = std::move(appearance);
    return out;
}

} // namespace

std::string_view summon_mode_name(SummonMode mode) { return mode == SummonMode::Chord ? "Chord" : "LongpressY"; }
std::string_view summon_mode_json(SummonMode mode) { return mode == SummonMode::Chord ? "chord" : "longpress-y"; }

Result<Settings> settings_from_value(const Json& value) { return read_settings(value); }
Result<Settings> settings_from_value(const OrderedJson& value) { return read_settings(value); }

// Never fails: what is out of range is pulled to the nearest limit or replaced.
Settings sanitize_settings(Settings s)
{
    // A hold of 100 becomes 250 and one of 5000 becomes 900. The type is spelled out because the
    // limits are int literals and std::clamp would otherwise deduce two types.
    s.summon.threshold_ms = std::clamp<std::uint32_t>(s.summon.threshold_ms, 250, 900);
    auto chord = unicode::trim(s.summon.chord);
    s.summon.chord = chord.empty() ? std::string(k_default_chord) : chord;
    // Zero has no special meaning such as "no limit": it becomes 5.
    s.final_pass.timeout_seconds = std::clamp<std::uint32_t>(s.final_pass.timeout_seconds, 5, 120);
    // The device is picked by its whole name: a cut name would pick another microphone that bears it.
    s.microphone.device = limit_text(s.microphone.device, std::string::npos);
    s.llm.model_id = limit_text(s.llm.model_id, k_model_id_limit);
    return s;
}

OrderedJson settings_to_ordered(const Settings& s) { return to_tree<OrderedJson>(s); }
std::string settings_to_json(const Settings& s) { return dump(settings_to_ordered(s)); }
Json settings_to_value(const Settings& s) { return to_tree<Json>(s); }

namespace {

// The stored member's record, or the defaults; sanitised.
Settings settings_of_member(const std::optional<Json>& value)
{
    Settings settings;
    // One bad field costs the whole stored record: a threshold_ms of 400.0 also gives up the
    // stored chord and device.
    if (value) {
        if (auto read = settings_from_value(*value); read.ok())
            settings = std::move(read).value();
    }
    // Runs on stored values too, so a file edited by hand to a hold time of 50 still yields 250.
    return sanitize_settings(std::move(settings));
}

} // namespace

Settings settings_of_file_text(const std::optional<std::string>& text)
{
    std::optional<Json> member;
    if (text) {
        // A text that does not parse takes the same way out as no text: member stays empty and the
        // defaults follow. The parsed object is local, so the member can be moved out of it.
        if (auto parsed = desktop::parse_store_text(*text); parsed.ok()) {
            if (auto it = parsed->first.find(k_settings_key); it != parsed->first.end())
                member = std::move(*it);
        }
    }
    return settings_of_member(member);
}

Settings load_settings(desktop::Stores& stores)
{
    std::optional<Json> member;
    // A store that does not open is treated like a missing member.
    if (auto store = stores.open(k_settings_file); store.ok())
        member = (*store)->get(k_settings_key);
    Settings settings = settings_of_member(member);
    // Logged after sanitising, so the line shows the values in force, which may differ from those
    // in the file.
    log::info("app_lib::settings", "settings loaded: summon mode {}, threshold {} ms", summon_mode_name(settings.summon.mode),
        settings.summon.threshold_ms);
    return settings;
}

// The Stores must already be registered with the app, since the pointer is dereferenced directly;
// the same holds for save_settings below.
Settings load_settings(desktop::App& app) { return load_settings(*app.state<desktop::Stores>()); }

// Writes the record as given, without sanitising it; set_settings does that before it gets here.
desktop::MemberSave settings_member(const Settings& settings) { return {k_settings_file, k_settings_key, settings_to_value(settings)}; }

Result<void> save_settings(desktop::Stores& stores, const Settings& settings) { return stores.save_member(settings_member(settings)); }

Result<void> save_settings(desktop::App& app, const Settings& settings) { return save_settings(*app.state<desktop::Stores>(), settings); }

} // namespace zuvo::settings
