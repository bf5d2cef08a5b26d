// ScopeGuard: runs a function when the scope ends, however it ends (return, exception).
#pragma once

#include <utility>

namespace zuvo {

template<typename F>
class [[nodiscard]] ScopeGuard {
public:
    explicit ScopeGuard(F fn) : m_fn(std::move(fn)) {}
    ~ScopeGuard() { m_fn(); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    F m_fn;
};

} // namespace zuvo
