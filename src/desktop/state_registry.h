// StateRegistry: the application's managed states, one per type. Lookups are safe from any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <shared_mutex>
#include <typeindex>

namespace zuvo::desktop {

class StateRegistry {
public:
    enum class OnDuplicate { Abort, KeepFirst };

    // Registers `value` as the state of type T. A second state of a type is a programming error
    // while the application is built (Abort); at run time the first one stays (KeepFirst).
    template<typename T>
    bool manage(std::shared_ptr<T> value, OnDuplicate on_duplicate = OnDuplicate::KeepFirst)
    {
        std::unique_lock lock(m_mutex);
        auto [it, inserted] = m_states.emplace(std::type_index(typeid(T)), std::move(value));
        if (!inserted && on_duplicate == OnDuplicate::Abort) {
            std::fprintf(stderr, "state %s is already managed\n", typeid(T).name());
            std::abort();
        }
        return inserted;
    }

    template<typename T>
    std::shared_ptr<T> try_get() const
    {
        std::shared_lock lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        if (it == m_states.end())
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // The state of type T; a state that was never registered is a programming error.
    template<typename T>
    std::shared_ptr<T> get() const
    {
        auto state = try_get<T>();
        if (!state) {
            std::fprintf(stderr, "state %s is not managed\n", typeid(T).name());
            std::abort();
        }
        return state;
    }

private:
    mutable std::shared_mutex m_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;
};

} // namespace zuvo::desktop
