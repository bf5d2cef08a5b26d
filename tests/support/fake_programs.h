// Test helper: a kit of fake outside programs (tests/fakes/fake_program.js) in a private folder.
// Each program logs its arguments and answers from a table of rules; see fake_program.js for the rules.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace zuvo::test {

class FakePrograms {
public:
    FakePrograms()
    {
        std::filesystem::create_directories(bin());
        m_node = find_in_path("node");
        save();
    }
    ~FakePrograms()
    {
        if (m_saved_path)
            ::setenv("PATH", m_saved_path->c_str(), 1);
    }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // Puts bin/<name> in place, answering by `rules_json` (a JSON array of rules). Gives its path.
    std::filesystem::path add(const std::string& name, const std::string& rules_json)
    {
        m_table[name] = nlohmann::json::parse(rules_json);
        save();
        auto file = bin() / name;
        std::ofstream(file) << "#!/bin/sh\nexec " << quote(m_node) << ' ' << quote(ZUVO_SOURCE_DIR "/tests/fakes/fake_program.js") << ' '
                            << quote(m_dir.string()) << ' ' << quote(name) << " \"$@\"\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
        return file;
    }
    // Environment variables each call notes in its "env" member.
    void log_env(const std::vector<std::string>& names)
    {
        m_table["logEnv"] = names;
        save();
    }

    std::filesystem::path bin() const { return m_dir / "bin"; }
    const std::filesystem::path& dir() const { return m_dir; }
    // The kit first, then the PATH of this process.
    std::string path_first() const
    {
        const char* path = std::getenv("PATH");
        return bin().string() + ":" + (path ? path : "/usr/bin:/bin");
    }
    // PATH of this process with the kit first, until the kit is destroyed.
    void put_first_in_path()
    {
        if (!m_saved_path) {
            const char* path = std::getenv("PATH");
            m_saved_path = path ? path : "";
        }
        ::setenv("PATH", path_first().c_str(), 1);
    }

    // Every call so far, in order ({"program", "args", "cwd", "pid", "rule", "env"?}); one program's alone.
    std::vector<nlohmann::json> calls(const std::string& program = "") const
    {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_dir / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto call = nlohmann::json::parse(line);
            if (program.empty() || call["program"] == program)
                out.push_back(std::move(call));
        }
        return out;
    }
    // The argument lists of one program's calls.
    std::vector<std::vector<std::string>> args(const std::string& program) const
    {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : calls(program))
            out.push_back(c["args"].get<std::vector<std::string>>());
        return out;
    }

private:
    static std::string quote(const std::string& s)
    {
        std::string out = "'";
        for (char c : s)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }
    static std::string find_in_path(const std::string& name)
    {
        const char* path = std::getenv("PATH");
        std::stringstream dirs(path ? path : "/usr/bin:/bin");
        for (std::string d; std::getline(dirs, d, ':');) {
            auto candidate = std::filesystem::path(d.empty() ? "." : d) / name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return std::filesystem::absolute(candidate).string();
        }
        throw std::runtime_error(name + " is not in PATH");
    }
    void save() const { std::ofstream(m_dir / "table.json") << m_table.dump(); }

    TempDir m_folder {"fakes"};
    const std::filesystem::path& m_dir = m_folder.path;
    std::string m_node;
    nlohmann::json m_table = nlohmann::json::object();
    std::optional<std::string> m_saved_path;
};

} // namespace zuvo::test
