// Package ownership through dpkg-query, the package manager's own query program.
#include "platform/installed_package.h"

#include <chrono>
#include <sstream>

#include <cerrno>

#include "common/log.h"
#include "common/process.h"

namespace zuvo::platform {

namespace {
constexpr const char* k_target = "app_lib::platform::installed_package";
}

std::optional<std::string> owning_package(const std::filesystem::path& file, std::chrono::milliseconds time_limit)
{
    // Answers "pkg[:arch][, other]: /path" per match. The argument is a pattern, so only a line for
    // exactly this path counts.
    auto ran = process::run(process::Command("dpkg-query", {"--search", "--", file.string()}), time_limit);
    // Exit status 1 is the answer "no package has it"; a missing dpkg-query means no package manager
    // to ask. Any other failure is a fault of the query, which "no package" would hide.
    if (!ran.ok()) {
        if (ran.error().code != ENOENT)
            log::warn(k_target, "taken as installed by no package: {}", ran.error_text());
        return std::nullopt;
    }
    if (ran->exit_code != 0 && ran->exit_code != 1)
        log::warn(k_target, "taken as installed by no package: {}", process::failed_text("dpkg-query", *ran, ran->stderr_text));
    if (!ran->success())
        return std::nullopt;
    std::istringstream lines(ran->stdout_text);
    const std::string tail = ": " + file.string();
    std::optional<std::string> owner;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        std::istringstream names(line.substr(0, line.size() - tail.size()));
        for (std::string name; std::getline(names >> std::ws, name, ',');) {
            name = name.substr(0, name.find(':')); // "libzip4:amd64"
            if (name.empty() || name.find(' ') != std::string::npos)
                return std::nullopt; // not a package's line ("diversion by ...")
            if (owner && *owner != name)
                return std::nullopt; // shared by several packages: none of them installed it alone
            owner = name;
        }
    }
    return owner;
}

} // namespace zuvo::platform
