// WebHost: the application's web-view windows, the asset scheme, the command bridge and event delivery.
// Thread affinity: UI thread only (events reach it through App::emit, which is safe from any thread).
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "desktop/app.h"
#include "desktop/app_context.h"
#include "desktop/router.h"
#include "desktop/window.h"

namespace zuvo::desktop {

class WebHost final : public WindowHost, public EventSink {
public:
    // Opens the display, builds the shared web context and registers the host with `app` as the
    // managed states WebHost and WindowHost and as its event sink. Fails when there is no display.
    static Result<std::shared_ptr<WebHost>> install(App& app, std::shared_ptr<const AppContext> context);
    ~WebHost() override;

    Result<std::shared_ptr<Window>> create_window(const WindowOptions&) override;
    Result<std::shared_ptr<Window>> window(const std::string& label) const override;
    std::vector<Monitor> monitors() const override;
    std::optional<Monitor> primary_monitor() const override;

    void deliver(const std::string& target, const std::string& event, const std::string& payload_json) override;

    // Page-side facilities ("http|fetch"...); the grant in the context decides who may call them.
    void add_facility(const std::string& name, FacilityHandler handler);
    Router& router();
    const AppContext& context() const;

    struct Impl;

private:
    explicit WebHost(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

} // namespace zuvo::desktop
