// setup.json: forgiving reads, size-checked atomic writes.
#include "setup/setup_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/app_paths.h"
#include "common/format.h"
#include "common/log.h"
#include "common/unicode.h"

namespace zuvo::setup {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::optional<std::string> read_all(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

} // namespace

Result<std::filesystem::path> setup_state_path()
{
    auto dir = app_data_dir();
    if (!dir.ok())
        return dir.error();
    return *dir / "setup.json";
}

std::optional<Json> read_setup_state(const std::filesystem::path& path)
{
    auto text = read_all(path);
    if (!text || !unicode::is_valid_utf8(*text))
        return std::nullopt;
    auto value = parse_json(*text);
    if (!value.ok())
        return std::nullopt;
    return std::move(value).value();
}

Result<void> write_setup_state(const std::filesystem::path& path, const Json& state)
{
    auto text = state.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > k_max_setup_state)
        return Error("setup state is unexpectedly large");
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return Error(format("cannot create {}: {}", path.parent_path().string(), ec.message()), ec.value());
    auto temp = path;
    temp.replace_extension("json.tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return Error(format("cannot write setup state: {}", errno_text(errno)), errno);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            return Error(format("cannot write setup state: {}", errno_text(err)), err);
        }
        done += static_cast<std::size_t>(n);
    }
    // On disk before it replaces setup.json, so a crash never leaves an empty record in its place.
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return Error(format("cannot write setup state: {}", errno_text(err)), err);
    }
    if (::close(fd) != 0)
        return Error(format("cannot write setup state: {}", errno_text(errno)), errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return Error(format("cannot save setup state: {}", errno_text(errno)), errno);
    int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return success();
}

bool setup_mock_enabled()
{
    const char* value = std::getenv("ZUVO_MOCK_SETUP");
    return value && std::strcmp(value, "1") == 0;
}

std::vector<desktop::CommandSpec> commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    return {
        {"get_setup_state", desktop::Runs::Main, [](CommandContext&) {
             auto path = setup_state_path();
             if (!path.ok())
                 return Outcome::failure(path.error_text());
             auto state = read_setup_state(*path);
             log::info("app_lib::setup", "first-run setup state: {}", state ? "found" : "none yet");
             return Outcome::success(state ? OrderedJson(*state) : OrderedJson(nullptr));
         }},
        {"save_setup_state", desktop::Runs::Main, [](CommandContext& ctx) {
             ZUVO_ARG(state, desktop::arg_value(ctx.call, "state"));
             auto path = setup_state_path();
             if (!path.ok())
                 return Outcome::failure(path.error_text());
             // Stored with sorted members, whatever order the page sent.
             return Outcome::from(write_setup_state(*path, Json(state)));
         }},
        {"setup_mock_enabled", desktop::Runs::Main, [](CommandContext&) { return Outcome::success(setup_mock_enabled()); }},
    };
}

} // namespace zuvo::setup
