// Argument binding for command calls: the error frames that every command shares.
#include "desktop/commands.h"

namespace zuvo::desktop {

// The one place where this frame is put together; `why` follows unchanged, so callers pass a
// finished explanation.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why)
{
    return zuvo::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::string_view arg_kind_name(ArgKind kind)
{
    // There is no default case, which lets a compiler warn about a kind without a name. "?" is
    // left for a value that matches no case.
    switch (kind) {
    case ArgKind::Text: return "text";
    case ArgKind::Texts: return "texts";
    case ArgKind::Flag: return "flag";
    case ArgKind::U32: return "u32";
    case ArgKind::Json: return "json";
    case ArgKind::Bytes: return "bytes";
    }
    return "?";
}

std::string_view runs_name(Runs runs) { return runs == Runs::Main ? "main" : "task"; }

namespace {

// Checks run in a fixed order: the row's declaration, then the form of the payload, then the key.
// A body that binds something undeclared therefore fails even when the caller did send a fitting
// value.
Result<OrderedJson> lookup(const Call& call, std::string_view key, ArgKind kind)
{
    // Key and kind must match in the same entry. A Call whose `declared` is null skips the check
    // and may bind any key.
    if (call.declared) {
        bool declared = false;
        for (const auto& arg : *call.declared)
            declared = declared || (arg.key == key && arg.kind == kind);
        if (!declared)
            return Error(zuvo::format("command {} binds {} `{}`, which its row does not declare", call.command,
                                      arg_kind_name(kind), key));
    }
    // Has to come before the std::get below, which throws when the variant holds a RawBody.
    if (std::holds_alternative<RawBody>(call.payload))
        return Error(invalid_args(key, call.command,
            zuvo::format("command {} expected a value for key {} but the IPC call used a bytes payload", call.command, key)));
    const auto& payload = std::get<OrderedJson>(call.payload);
    auto missing = [&] {
        return Error(invalid_args(key, call.command, zuvo::format("command {} missing required key {}", call.command, key)));
    };
    // A list or a bare value has no keys, so [10,2] is reported as missing the first key that is
    // asked for.
    if (!payload.is_object())
        return missing();
    auto it = payload.find(std::string(key));
    if (it == payload.end())
        return missing();
    // A key that is present with a null value counts as found; the typed readers then refuse it as
    // the wrong type.
    return *it;
}

} // namespace

Result<OrderedJson> arg_value(const Call& call, std::string_view key) { return lookup(call, key, ArgKind::Json); }

namespace {
Error wrong(const Call& call, std::string_view key, const OrderedJson& v, std::string_view expected)
{
    return Error(invalid_args(key, call.command, invalid_type_text(v, expected)));
}
} // namespace

Result<std::uint32_t> arg_u32(const Call& call, std::string_view key)
{
    auto v = lookup(call, key, ArgKind::U32);
    ZUVO_TRY(v);
    // The JSON parser stores non-negative integers as unsigned, so parsed values normally pass
    // here. The limit is the largest 32-bit number.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 4'294'967'295ull)
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    // A value built in code rather than parsed may hold a non-negative number as signed.
    if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= 0 && v->get<std::int64_t>() <= 4'294'967'295ll)
        return static_cast<std::uint32_t>(v->get<std::int64_t>());
    // Whole numbers outside the range end here, such as -1 or 4294967296, and the message quotes
    // the number. 1.5 is stored as a float and goes on to the type error below.
    if (v->is_number_integer() || v->is_number_unsigned())
        return Error(invalid_args(key, call.command,
            zuvo::format("invalid value: integer `{}`, expected u32", v->dump())));
    return wrong(call, key, *v, "u32");
}

Result<bool> arg_bool(const Call& call, std::string_view key)
{
    auto v = lookup(call, key, ArgKind::Flag);
    ZUVO_TRY(v);
    // Nothing is converted: 0, 1 and "true" are refused.
    if (!v->is_boolean())
        return wrong(call, key, *v, "a boolean");
    return v->get<bool>();
}

Result<std::string> arg_string(const Call& call, std::string_view key)
{
    auto v = lookup(call, key, ArgKind::Text);
    ZUVO_TRY(v);
    if (!v->is_string())
        return wrong(call, key, *v, "a string");
    return v->get<std::string>();
}

Result<std::vector<std::string>> arg_strings(const Call& call, std::string_view key)
{
    auto v = lookup(call, key, ArgKind::Texts);
    ZUVO_TRY(v);
    // A single string is not taken as a list of one. An empty array is fine and gives an empty
    // vector.
    if (!v->is_array())
        return wrong(call, key, *v, "a sequence");
    std::vector<std::string> out;
    for (auto& item : *v) {
        // The first item that is not a string ends the binding. The error is built from that item,
        // not from the whole array, but still names the argument's key.
        if (!item.is_string())
            return wrong(call, key, item, "a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace zuvo::desktop
