// The application context: identity, the pages' security policy and grants, and the embedded pages.
#pragma once

#include <memory>

#include "desktop/app_context.h"

namespace zuvo::lib {

inline constexpr const char* k_product_name = "Zuvo";
inline constexpr const char* k_version = "0.1.1";
inline constexpr const char* k_description = "Zuvo: speak unfiltered thoughts, get a clean prompt. Local-first.";
// connect-src names only the bridge's own origin, so pages cannot reach the model server directly.
inline constexpr const char* k_content_security_policy =
    "default-src 'self'; connect-src zuvo://localhost; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// Built once at start from compiled constants.
std::shared_ptr<const desktop::AppContext> build_app_context();

} // namespace zuvo::lib
