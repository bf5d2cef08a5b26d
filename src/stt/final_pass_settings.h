// The two final-pass settings, copied from SettingsState when a final pass starts. Any thread.
#pragma once

#include "settings/settings.h"

namespace zuvo::desktop {
class App;
}

namespace zuvo::stt {

// The `finalPass` section of the current settings (the defaults when no settings are held yet).
settings::FinalPassSettings read_final_pass_settings(desktop::App&);

} // namespace zuvo::stt
