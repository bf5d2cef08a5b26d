// OllamaState: the local model server's client, the server child this application started, and pulls in progress.
// Safe from any thread: the child slot and the pulls each have their own mutex, never held together.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel_flags.h"
#include "common/process.h"
#include "common/result.h"
#include "ollama/client.h"

namespace zuvo::ollama {

class OllamaState {
public:
    // The client for `base` (the fixed loopback address by default) and empty slots. Fails only
    // when an HTTP client cannot be built; the application treats that as fatal at start.
    static Result<std::shared_ptr<OllamaState>> create(std::string_view base = k_ollama_base);

    const OllamaClient& client() const { return m_client; }

    // Stores the server child this application started. A child already held is killed and
    // reaped (outside the lock), so no stored handle is ever dropped with its process running.
    void put_child(process::Child child);
    // Takes the stored child out, leaving the slot empty. The caller kills and reaps it.
    std::optional<process::Child> take_child();
    bool holds_child() const;

    // Held across a whole start (probe, spawn, readiness polling, store) so starts never overlap.
    std::mutex& start_mutex() { return m_start_mutex; }

    // Model tag (as the page passed it) to the cancel flag of its running pull.
    CancelFlags pulls;

    // Set while ollama_install runs: one installation at a time.
    std::atomic<bool> installing {false};

private:
    explicit OllamaState(OllamaClient client) : m_client(std::move(client)) {}

    OllamaClient m_client;
    mutable std::mutex m_child_mutex;
    std::optional<process::Child> m_child;
    std::mutex m_start_mutex;
};

} // namespace zuvo::ollama
