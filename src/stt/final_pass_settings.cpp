// Copies the final-pass section of the settings.
#include "stt/final_pass_settings.h"

#include "desktop/app.h"

namespace zuvo::stt {

FinalPassSettings read_final_pass_settings(desktop::App&)
{
    // FIXME: read `finalPass` from SettingsState once the settings module lands; the defaults hold until then.
    return {};
}

} // namespace zuvo::stt
