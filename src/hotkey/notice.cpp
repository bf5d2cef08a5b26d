// The pending summon notice and its app:notice event.
#include "hotkey/notice.h"

#include "desktop/app.h"

namespace zuvo::hotkey {

namespace {

// The chat window shows the notice; the mascot names the summon in effect by it.
void send_to_pages(desktop::App& app, const std::string& payload)
{
    app.emit_to("chat", "app:notice", payload);
    app.emit_to("mascot", "app:notice", payload);
}

} // namespace

OrderedJson notice_to_json(const Notice& notice)
{
    OrderedJson json = OrderedJson::object();
    json["message"] = notice.message;
    json["action"] = notice.action ? OrderedJson(*notice.action) : OrderedJson(nullptr);
    json["in_effect"] = notice.in_effect ? OrderedJson(*notice.in_effect) : OrderedJson(nullptr);
    return json;
}

void clear_notice(desktop::App& app)
{
    auto notices = app.states().try_get<NoticeState>();
    if (notices && notices->clear())
        send_to_pages(app, "null");
}

void post_notice(desktop::App& app, Notice notice, bool announce)
{
    auto notices = app.states().try_get<NoticeState>();
    if (!notices)
        return;
    std::string payload = dump(notice_to_json(notice));
    notices->set(std::move(notice)); // the lock is not held across the emit
    if (announce)
        send_to_pages(app, payload);
}

} // namespace zuvo::hotkey
