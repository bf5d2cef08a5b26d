// Prints the bridge as the application builds it: every command row (name, where it runs, the
// arguments it binds) and the page-side facility commands the pages are granted, as one JSON object.
// The page tests compare it with what the pages declare.
//
// With --answers it reads a JSON array of calls, [[command, args], ...], from standard input, runs
// them in order as the chat window would, in an application over the data folder that the
// environment names (XDG_DATA_HOME), and prints [{"command", "ok", "value"}, ...]: the real answers
// the page tests hold the fake host's standing answers to.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "common/json.h"
#include "common/log.h"
#include "desktop/app.h"
#include "desktop/facilities.h"
#include "lib/app_context.h"
#include "lib/dispatcher.h"
#include "settings/settings.h"
#include "updates/update_state.h"

namespace {

using namespace zuvo;

int print_answers()
{
    zuvo::log::set_stdout_enabled(false);
    std::string input((std::istreambuf_iterator<char>(std::cin)), {});
    auto calls = parse_json_ordered(input);
    if (!calls.ok() || !calls->is_array()) {
        std::fputs("--answers: standard input is no JSON array of [command, args]\n", stderr);
        return 2;
    }
    desktop::App app;
    if (auto stores = desktop::store_facility(std::chrono::milliseconds(0))(app); !stores.ok()) {
        std::fprintf(stderr, "--answers: %s\n", stores.error_text().c_str());
        return 2;
    }
    app.states().manage(std::make_shared<settings::SettingsState>(settings::load_settings(app)));
    app.states().manage(std::make_shared<updates::UpdateState>());
    const auto table = lib::command_table();
    OrderedJson out = OrderedJson::array();
    for (const auto& entry : *calls) {
        const auto name = entry.at(0).get<std::string>();
        const desktop::CommandSpec* row = nullptr;
        for (const auto& spec : table)
            if (spec.name == name)
                row = &spec;
        if (!row) {
            std::fprintf(stderr, "--answers: no command %s\n", name.c_str());
            return 2;
        }
        desktop::Call call {"chat", name, entry.size() > 1 ? entry.at(1) : OrderedJson::object(), nullptr};
        call.declared = &row->args;
        desktop::CommandContext context {app, call};
        auto outcome = row->body(context);
        app.process_pending();
        out.push_back({{"command", name}, {"ok", outcome.ok}, {"value", std::move(outcome.value)}});
    }
    std::puts(dump(out).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--answers") == 0)
        return print_answers();
    OrderedJson commands = OrderedJson::array();
    for (const auto& row : lib::command_table()) {
        OrderedJson args = OrderedJson::array();
        for (const auto& arg : row.args)
            args.push_back({{"key", arg.key}, {"kind", desktop::arg_kind_name(arg.kind)}});
        commands.push_back({{"name", row.name}, {"runs", desktop::runs_name(row.runs)}, {"args", std::move(args)}});
    }
    auto context = lib::build_app_context();
    OrderedJson granted = OrderedJson::array();
    for (const auto& name : context->web->capability.commands)
        granted.push_back(name);
    OrderedJson out = {{"commands", std::move(commands)}, {"facilities", std::move(granted)}};
    std::puts(dump(out).c_str());
    return 0;
}
