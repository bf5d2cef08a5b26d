// The compiled application context: built once, on the start-up thread, before the application.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"

namespace zuvo::lib {

struct AppIdentity {
    std::string product_name = "Zuvo";
    std::string version = "0.1.1";
    std::string identifier = "com.rudozediziviz.zuvo";
    std::string description = "Zuvo: speak unfiltered thoughts, get a clean prompt. Local-first.";
};

// Everything the application builder needs from the context; the web host adds its page table
// and permissions here.
struct StartContext {
    AppIdentity identity;
};

// Builds the context from what is compiled in. Throws on a broken build (the caller turns that into
// exit code 101); ZUVO_TEST_FAIL_CONTEXT=1 makes it fail, for the start-up tests.
std::shared_ptr<const StartContext> build_app_context();

} // namespace zuvo::lib
