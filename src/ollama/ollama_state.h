// OllamaState: the local model server's client, the server child this application started, and pulls in progress.
#pragma once

#include <mutex>

namespace zuvo::ollama {

struct OllamaState {
    std::mutex child_mutex;
};

} // namespace zuvo::ollama
