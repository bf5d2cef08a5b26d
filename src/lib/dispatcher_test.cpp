#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <set>

#include "support/command_caller.h"

using namespace zuvo;
using namespace zuvo::desktop;

TEST(Dispatcher, the_application_table_has_each_name_once)
{
    std::set<std::string_view> names;
    for (const auto& spec : zuvo::lib::command_table())
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    for (auto name : {"show_chat", "hide_chat", "focus_chat"})
        EXPECT_TRUE(names.contains(name)) << name;
}

// What the pages may send is what the rows declare (the page tests hold the pages to the printed
// table); this holds the bodies to it. Each declared argument in turn gets a value of another type
// (a JSON value: none) after right values for the ones before it: the call is refused naming it,
// so the body binds exactly the declared keys, in their order, as their kinds.
TEST(Dispatcher, every_row_binds_the_arguments_it_declares_in_their_order)
{
    auto wrong = [](ArgKind kind) -> OrderedJson {
        return kind == ArgKind::Text ? OrderedJson(7) : kind == ArgKind::U32 ? OrderedJson(-1) : OrderedJson("x");
    };
    auto right = [](ArgKind kind) -> OrderedJson {
        switch (kind) {
        case ArgKind::Text: return "x";
        case ArgKind::Texts: return OrderedJson::array();
        case ArgKind::Flag: return false;
        case ArgKind::U32: return 0;
        default: return OrderedJson::object();
        }
    };
    App app;
    test::CommandCaller commands(app, lib::command_table());
    int probed = 0;
    for (const auto& row : lib::command_table()) {
        OrderedJson payload = OrderedJson::object();
        for (const auto& arg : row.args) {
            if (arg.kind == ArgKind::Bytes) {
                EXPECT_EQ(row.args.size(), 1u) << row.name << ": a raw body comes alone";
                continue;
            }
            OrderedJson probe = payload;
            if (arg.kind != ArgKind::Json)
                probe[std::string(arg.key)] = wrong(arg.kind);
            auto answer = commands.call(std::string(row.name), dump(probe));
            auto frame = zuvo::format("invalid args `{}` for command `{}`: ", arg.key, row.name);
            EXPECT_FALSE(answer.ok) << row.name << " " << dump(probe);
            EXPECT_EQ(OrderedJson::parse(answer.json).get<std::string>().rfind(frame, 0), 0u)
                << row.name << " " << dump(probe) << ": " << answer.json;
            payload[std::string(arg.key)] = right(arg.kind);
            probed++;
        }
    }
    EXPECT_GE(probed, 17);
}
