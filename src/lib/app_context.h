// The compiled application context: built once, on the start-up thread, before the application.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "common/version.h"
#include "desktop/app_context.h"

namespace zuvo::lib {

struct AppIdentity {
    std::string product_name = "Zuvo";
    std::string version = k_version;
    std::string identifier = "com.rudozediziviz.zuvo";
    std::string description = "Zuvo: speak unfiltered thoughts, get a clean prompt. Local-first.";
};

// connect-src names only the bridge's own origin, so pages cannot reach the model server directly.
inline constexpr const char* k_content_security_policy =
    "default-src 'self'; connect-src zuvo://localhost; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// Everything the application builder needs from the context.
struct StartContext {
    AppIdentity identity;
    // What the web host needs: identity, the pages' policy and grants, the embedded pages.
    std::shared_ptr<const desktop::AppContext> web;
};

// Builds the context from what is compiled in. Throws on a broken build (the caller turns that into
// exit code 101); ZUVO_TEST_FAIL_CONTEXT=1 makes it fail, for the start-up tests.
std::shared_ptr<const StartContext> build_app_context();

} // namespace zuvo::lib
