// Prints the bridge as the application builds it: every command row (name, where it runs, the
// arguments it binds) and the page-side facility commands the pages are granted, as one JSON object.
// The page tests compare it with what the pages declare.
#include <cstdio>

#include "common/json.h"
#include "lib/app_context.h"
#include "lib/dispatcher.h"

int main()
{
    using namespace zuvo;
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
