// Test helper: sets (or unsets) one environment variable for a scope and restores it afterwards.
#pragma once

#include <optional>
#include <string>

namespace zuvo::test {

class ScopedEnv {
public:
    // `value` nothing: the variable is removed for the scope.
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_before;
};

} // namespace zuvo::test
