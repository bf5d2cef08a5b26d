// Command calls from the pages, independent of the transport that carries them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "common/result.h"

namespace zuvo::desktop {

class App;

// The body of a raw-byte call with its request headers (names in lower case).
struct RawBody {
    std::string bytes;
    std::map<std::string, std::string> headers;
    // Bytes of a longer body past k_raw_body_keep: counted, not kept.
    std::uint64_t dropped = 0;
};

// The most of a raw body that the route keeps; the rest is only counted.
inline constexpr std::size_t k_raw_body_keep = 5'242'881;

struct ArgSpec;

struct Call {
    std::string window;  // label of the calling window ("" when the caller is no window of ours)
    std::string command;
    std::variant<OrderedJson, RawBody> payload = OrderedJson::object();
    // Opaque handle of the calling view for facilities that need it (menus at the pointer).
    std::shared_ptr<void> view;
    // The arguments its row declares, set when the command table runs the call: binding a key that
    // is not declared there, or as another kind, fails.
    const std::vector<ArgSpec>* declared = nullptr;
};

// One answer: the JSON text of the value, or of the error value.
struct Answer {
    bool ok = true;
    std::string json = "null";

    static Answer success(const OrderedJson& value) { return {true, dump(value)}; }
    static Answer failure(const OrderedJson& error) { return {false, dump(error)}; }
    static Answer failure_text(const std::string& text) { return {false, dump(OrderedJson(text))}; }
};

// Called exactly once per call, from any thread; the bridge delivers it on the UI thread.
using Responder = std::function<void(Answer)>;

inline std::string command_not_found(std::string_view name) { return zuvo::format("Command {} not found", name); }

// --- Argument binding --------------------------------------------------------------------

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);

// Looks up `key` in the call's object payload and converts it; the error text is the
// "invalid args `{}` for command `{}`: {}" frame.
Result<OrderedJson> arg_value(const Call&, std::string_view key);
Result<std::uint32_t> arg_u32(const Call&, std::string_view key);
Result<bool> arg_bool(const Call&, std::string_view key);
Result<std::string> arg_string(const Call&, std::string_view key);
Result<std::vector<std::string>> arg_strings(const Call&, std::string_view key);

// --- Command table -----------------------------------------------------------------------

enum class Runs { Main, Task };

// What a command reads of its call: a key of its JSON object as text, list of texts, boolean,
// unsigned 32-bit number or any JSON value, or the raw body with its headers (no key).
enum class ArgKind { Text, Texts, Flag, U32, Json, Bytes };

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

std::string_view arg_kind_name(ArgKind);
std::string_view runs_name(Runs);

struct CommandContext {
    App& app;
    const Call& call;
};

// A body answers a value or an error value (a string for most commands).
struct Outcome {
    bool ok = true;
    OrderedJson value;

    static Outcome success(OrderedJson v = nullptr) { return {true, std::move(v)}; }
    static Outcome failure(OrderedJson error) { return {false, std::move(error)}; }
    // A command with no value of its own: null, or the error's text.
    static Outcome from(const Result<void>& r) { return r.ok() ? success() : failure(r.error_text()); }
    // A command that answers its value as JSON, or the error's text.
    template<typename T>
    static Outcome value_of(const Result<T>& r) { return r.ok() ? success(OrderedJson(*r)) : failure(r.error_text()); }
    Answer answer() const { return ok ? Answer::success(value) : Answer::failure(value); }
};

using CommandBody = std::function<Outcome(CommandContext&)>;

// One row: the name, where it runs, the arguments its body binds (in binding order) and the body.
struct CommandSpec {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;
    CommandBody body;

    CommandSpec(std::string_view name, Runs runs, CommandBody body) : name(name), runs(runs), body(std::move(body)) {}
    CommandSpec(std::string_view name, Runs runs, std::vector<ArgSpec> args, CommandBody body)
        : name(name), runs(runs), args(std::move(args)), body(std::move(body)) {}
};

} // namespace zuvo::desktop

// Binds one argument or ends the command body with the binding error.
#define ZUVO_ARG(var, expr)                                                   \
    auto var##_bound_ = (expr);                                               \
    if (!var##_bound_.ok())                                                   \
        return ::zuvo::desktop::Outcome::failure(var##_bound_.error_text());  \
    auto var = std::move(var##_bound_).value()
