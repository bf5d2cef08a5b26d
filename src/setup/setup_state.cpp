// setup.json: forgiving reads, size-checked atomic writes.
#include "setup/setup_state.h"

#include <cstdlib>
#include <cstring>

#include "common/app_paths.h"
#include "common/file_io.h"
#include "common/format.h"
#include "common/log.h"
#include "common/unicode.h"

namespace zuvo::setup {

Result<std::filesystem::path> setup_state_path()
{
    auto dir = app_data_dir();
    if (!dir.ok())
        return dir.error();
    return *dir / "setup.json";
}

std::optional<Json> read_setup_state(const std::filesystem::path& path)
{
    // Read on the main thread: a FIFO or an endless file there must not hold the application, and
    // nothing larger than the writer's bound can be a record of ours.
    auto text = read_regular_file(path, k_max_setup_state);
    if (!text.ok() || !unicode::is_valid_utf8(*text))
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
    ReplaceStep step {};
    auto written = replace_atomically(path, text, k_private_file_mode, &step);
    if (written.ok())
        return success();
    // The file's own text names the file that failed.
    switch (step) {
    case ReplaceStep::Folder: return written.error();
    case ReplaceStep::Rename: return Error(format("cannot save setup state: {}", written.error_text()), written.error().code);
    default: return Error(format("cannot write setup state: {}", written.error_text()), written.error().code);
    }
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
        {"save_setup_state", desktop::Runs::Main, {{"state", desktop::ArgKind::Json}}, [](CommandContext& ctx) {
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
