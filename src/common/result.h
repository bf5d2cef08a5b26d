// Result<T>: the value of an operation that can fail in an expected way, or the text of why not.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zuvo {

// An expected failure. `text` is what the caller shows or wraps: a user sentence or a
// lower-case technical text ("could not run tccutil: ..."). `code` is optional detail
// (an errno or a library status) for callers that branch on it.
struct Error {
    std::string text;
    int code = 0;

    Error() = default;
    explicit Error(std::string t, int c = 0) : text(std::move(t)), code(c) {}
};

template<typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_value(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_value(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_value.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(m_value); }
    const T& value() const& { assert(ok()); return std::get<0>(m_value); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(m_value)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(m_value); }
    const std::string& error_text() const { return error().text; }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> m_value;
};

template<>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { assert(m_failed); return m_error; }
    const std::string& error_text() const { return error().text; }

private:
    Error m_error;
    bool m_failed = false;
};

inline Result<void> success() { return {}; }

} // namespace zuvo

// Propagates a failed Result from the current function.
#define ZUVO_TRY(expr)                                   \
    do {                                                 \
        auto&& zuvo_try_result_ = (expr);                \
        if (!zuvo_try_result_.ok())                      \
            return zuvo_try_result_.error();             \
    } while (0)
