// The model server's managed state: its client and the slot of the server child this application started.
#include "ollama/ollama_state.h"

namespace zuvo::ollama {

Result<std::shared_ptr<OllamaState>> OllamaState::create(std::string_view base)
{
    auto client = new_ollama_client(base);
    ZUVO_TRY(client);
    return std::shared_ptr<OllamaState>(new OllamaState(std::move(*client)));
}

void OllamaState::put_child(process::Child child)
{
    std::optional<process::Child> earlier;
    {
        std::lock_guard lock(m_child_mutex);
        earlier = std::move(m_child);
        m_child = std::move(child);
    }
    if (earlier)
        earlier->kill_and_reap();
}

std::optional<process::Child> OllamaState::take_child()
{
    std::lock_guard lock(m_child_mutex);
    std::optional<process::Child> out = std::move(m_child);
    m_child.reset();
    return out;
}

bool OllamaState::holds_child() const
{
    std::lock_guard lock(m_child_mutex);
    return m_child.has_value();
}

} // namespace zuvo::ollama
