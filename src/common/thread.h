// Named threads: every thread of ours starts through start_named. Safe from any thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace zuvo {

// Gives the calling thread `name` (cut to Linux's 15 characters).
void set_thread_name(std::string_view name);

// What a thread logs when its body throws: "{what} failed: {exception}" under `target`
// (`what` empty: the thread's name).
struct ThreadLog {
    std::string target = "app_lib::thread";
    std::string what;
};

// Starts `body` on a std::jthread named `name`; an exception that leaves `body` is logged as
// `log` says and ends the thread, never the process. The jthread asks
// `body` to stop (its stop token) and joins when dropped. Throws std::system_error when no thread
// can be started, as std::thread does.
std::jthread start_named(std::string name, std::function<void(std::stop_token)> body, ThreadLog log = {});

} // namespace zuvo
