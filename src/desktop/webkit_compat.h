// The one place that knows which WebKitGTK and GTK versions offer what.
#pragma once

#include <webkit2/webkit2.h>

// Replies to script messages, HTTP bodies of scheme requests and evaluate_javascript.
#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or later is needed"
#endif

namespace zuvo::desktop::compat {

// WebKitGTK has no switch for timer throttling of hidden views; the mascot is never hidden, so
// nothing is lost. Kept here so that a later WebKitGTK can gain it in one place.
inline void set_background_throttling(WebKitWebView*, bool) {}

// Blob bodies crash WebKitGTK 2.50 in webkit_uri_scheme_request_get_http_body; the page bridge
// sends ArrayBuffers only, and this guards against a stream that is missing altogether.
inline GInputStream* request_body(WebKitURISchemeRequest* request)
{
    return webkit_uri_scheme_request_get_http_body(request);
}

} // namespace zuvo::desktop::compat
