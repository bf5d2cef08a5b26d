// JSON types: stored files keep members sorted (Json); answers and events keep declaration order (OrderedJson).
#pragma once

#include <functional>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// How deeply arrays and objects may nest in any JSON we read: far above anything we write, and low
// enough that the recursive copies and dumps of a parsed value never run out of stack.
inline constexpr std::size_t k_max_json_depth = 64;

// Fails ("nested deeper than 64 levels") when arrays and objects in `text` nest deeper than `limit`.
// Only brackets outside strings count; the text need not be valid JSON.
Result<void> check_json_nesting(std::string_view text, std::size_t limit = k_max_json_depth);

// Sees every event of a parse as it happens: the nesting depth, the event and the value read so far
// (a key's name at `key`). It only looks; nothing is dropped.
template<typename J>
using JsonWatch = std::function<void(int depth, nlohmann::json::parse_event_t event, const J& parsed)>;

// The only callers of the JSON library's parser: every reader goes through these, so the nesting
// bound cannot be forgotten (the tests' object check refuses the library's parser compiled anywhere else).
//
// Parses one JSON document; a repeated member name keeps its last value (nlohmann's rule). Only
// white space may follow the value. The error is the library's text ("[json.exception...] ...").
Result<Json> parse_json(std::string_view text, const JsonWatch<Json>& watch = {});
// The same, keeping members in the order they were written.
Result<OrderedJson> parse_json_ordered(std::string_view text, const JsonWatch<OrderedJson>& watch = {});

// Every parser here refuses text nested deeper than k_max_json_depth.
// Parses one JSON document, refusing a member name repeated within one object and any text
// after the value (white space aside). The error text says what was found and where.
Result<OrderedJson> parse_json_strict(std::string_view text);

// A parse error of the library without its opening "[json.exception.parse_error.101] ": what was
// found and where. Any other text is returned as it is.
std::string json_error_text(const std::string& error);

// Reading a stream into a value (`in >> value`) would skip the nesting bound: these make it fail
// to compile (the library's own operator and these are equally good, so the call is ambiguous).
std::istream& operator>>(std::istream&, Json&) = delete;
std::istream& operator>>(std::istream&, OrderedJson&) = delete;

// Follows a parser's events and tells when a key names a member that its object already has.
class MemberRepeatTracker {
public:
    template<typename J>
    bool repeats(nlohmann::json::parse_event_t event, const J& parsed)
    {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start)
            m_open.emplace_back();
        else if (event == E::object_end && !m_open.empty())
            m_open.pop_back();
        else if (event == E::key)
            return !m_open.empty() && !m_open.back().insert(parsed.template get<std::string>()).second;
        return false;
    }

private:
    std::vector<std::set<std::string>> m_open; // member names of each open object, outermost first
};

// Whether any object in `text` repeats a member name (text that is not JSON answers false).
bool has_duplicate_keys(std::string_view text);

// What a value is, in the words of reading errors: "integer `5`", "string \"x\"", "a map".
template<typename J>
std::string describe_json_value(const J& v)
{
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.template get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    default: return "a value";
    }
}

// "invalid type: {found}, expected {expected}"
template<typename J>
std::string invalid_type_text(const J& found, std::string_view expected)
{
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

// Compact text of a value.
inline std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
inline std::string dump(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

} // namespace zuvo
