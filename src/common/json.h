// JSON types: stored files keep members sorted (Json); answers and events keep declaration order (OrderedJson).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zuvo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON document; a repeated member name keeps its last value (nlohmann's rule).
Result<Json> parse_json(std::string_view text);

// Parses one JSON document, refusing a member name repeated within one object and any text
// after the value (white space aside). The error text says what was found and where.
Result<OrderedJson> parse_json_strict(std::string_view text);

// Whether any object in `text` repeats a member name (text that is not JSON answers false).
bool has_duplicate_keys(std::string_view text);

// Compact text of a value.
inline std::string dump(const OrderedJson& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
inline std::string dump(const Json& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

} // namespace zuvo
