// The two final-pass settings, copied from SettingsState when a final pass starts. Any thread.
#pragma once

#include <cstdint>

namespace zuvo::desktop {
class App;
}

namespace zuvo::stt {

struct FinalPassSettings {
    bool enabled = true;
    std::uint32_t timeout_seconds = 20;
};

FinalPassSettings read_final_pass_settings(desktop::App&);

} // namespace zuvo::stt
