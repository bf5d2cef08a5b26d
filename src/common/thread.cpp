// Thread start: the name, and the one catch at the thread's entry.
#include "common/thread.h"

#include <exception>
#include <pthread.h>

#include "common/log.h"

namespace zuvo {

void set_thread_name(std::string_view name)
{
    // pthread_setname_np refuses a longer name outright instead of cutting it. The copy also
    // supplies the terminating null that a string_view may lack.
    std::string cut(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::jthread start_named(std::string name, std::function<void(std::stop_token)> body, ThreadLog failure)
{
    // Must come before the lambda below, which moves `name` away.
    if (failure.what.empty())
        failure.what = name;
    return std::jthread([name = std::move(name), body = std::move(body), failure = std::move(failure)](std::stop_token stop) {
        set_thread_name(name);
        // An exception leaving a thread's function would call std::terminate, so both handlers
        // stay inside the lambda.
        try {
            body(std::move(stop));
        } catch (const std::exception& e) {
            log::error(failure.target, "{} failed: {}", failure.what, e.what());
        } catch (...) {
            log::error(failure.target, "{} failed", failure.what);
        }
    });
}

} // namespace zuvo
