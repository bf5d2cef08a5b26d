// Test helper: an event sink that records what the application emits (any thread).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "desktop/app.h"

namespace zuvo::test {

struct RecordedEvent {
    std::string target; // "" for every window
    std::string name;
    std::string text;    // the payload's JSON text as emitted
    OrderedJson payload; // the same, parsed (discarded when the text is no JSON)
};

class RecordingSink final : public desktop::EventSink {
public:
    void deliver(const std::string& target, const std::string& event, const std::string& payload) override;

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> named(const std::string& event) const;
    // "target|event|payload" per event, for compact comparisons.
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<RecordedEvent> m_events;
};

} // namespace zuvo::test
