// Owning GObject references and the one GError-to-Error conversion. Include only from desktop/*.cpp
// (it brings in GLib). Thread affinity: none of its own; follows the object it holds.
#pragma once

#include <glib-object.h>
#include <string_view>
#include <utility>

#include "common/format.h"
#include "common/result.h"

namespace zuvo::desktop {

// Holds one reference. Constructing from a pointer adopts the reference the caller owns
// (what *_new returns); `ref()` takes a new reference to a borrowed pointer.
template<typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    explicit GObjectPtr(T* adopted) : m_ptr(adopted) {}
    GObjectPtr(const GObjectPtr& other) : m_ptr(other.m_ptr) { add_ref(); }
    GObjectPtr(GObjectPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    static GObjectPtr ref(T* borrowed)
    {
        GObjectPtr p(borrowed);
        p.add_ref();
        return p;
    }
    // Adopts a floating reference by sinking it (widgets before they have a parent).
    static GObjectPtr ref_sink(T* floating)
    {
        if (floating)
            g_object_ref_sink(floating);
        return GObjectPtr(floating);
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    T* release() { return std::exchange(m_ptr, nullptr); }
    void reset()
    {
        if (auto* p = std::exchange(m_ptr, nullptr))
            g_object_unref(p);
    }

private:
    void add_ref()
    {
        if (m_ptr)
            g_object_ref(m_ptr);
    }
    T* m_ptr = nullptr;
};

// The text of a GError ("unknown error" for none).
inline std::string_view gerror_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// "{what}: {message}" with the GError's code.
inline Error gerror_to_error(std::string_view what, const GError* error)
{
    return Error(zuvo::format("{}: {}", what, gerror_text(error)), error ? error->code : 0);
}

} // namespace zuvo::desktop
