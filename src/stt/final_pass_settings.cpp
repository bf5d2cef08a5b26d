// Copies the final-pass section of the settings.
#include "stt/final_pass_settings.h"

#include "desktop/app.h"

namespace zuvo::stt {

settings::FinalPassSettings read_final_pass_settings(desktop::App& app)
{
    if (auto state = app.states().try_get<settings::SettingsState>())
        return state->get().final_pass;
    return {};
}

} // namespace zuvo::stt
