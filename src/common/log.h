// Logging facade: "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", UTC. Safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/format.h"

namespace zuvo::log {

enum class Level { Info, Warn, Error };

std::string_view level_word(Level);
std::string format_line(std::chrono::system_clock::time_point, std::string_view target, Level, std::string_view message);

void write(Level, std::string_view target, std::string_view message);

// Standard output is on by default.
void set_stdout_enabled(bool);
// Adds a file sink; the file is deleted and begun again once it reaches `max_bytes`.
void add_file_sink(const std::filesystem::path&, std::uintmax_t max_bytes = 40'000);
// Test hook: every formatted line (without the newline) also goes here; empty to remove.
void set_capture(std::function<void(const std::string&)>);

template<typename... Args>
void info(std::string_view target, std::string_view pattern, const Args&... args) { write(Level::Info, target, zuvo::format(pattern, args...)); }
template<typename... Args>
void warn(std::string_view target, std::string_view pattern, const Args&... args) { write(Level::Warn, target, zuvo::format(pattern, args...)); }
template<typename... Args>
void error(std::string_view target, std::string_view pattern, const Args&... args) { write(Level::Error, target, zuvo::format(pattern, args...)); }

} // namespace zuvo::log
