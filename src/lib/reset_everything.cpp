// reset_everything over the settings, word-list and savings modules.
#include "lib/reset_everything.h"

#include <mutex>

#include "common/log.h"
#include "desktop/app.h"
#include "desktop/store.h"
#include "settings/savings.h"
#include "vocabulary/words.h"

namespace zuvo::lib {

Result<settings::Settings> reset_everything(desktop::App& app, const settings::SummonApplier& apply,
                                           const settings::SummonRestorer& restore)
{
    auto& stores = *app.state<desktop::Stores>();
    const settings::Settings defaults;
    // A summon that cannot follow the defaults ends the reset before anything is written.
    ZUVO_TRY(settings::change_settings(app, apply, restore, defaults));
    {
        std::lock_guard lock(vocabulary::words_lock());
        ZUVO_TRY(vocabulary::save_words(stores, {}));
    }
    ZUVO_TRY(settings::save_savings(stores, settings::Savings {}));
    log::info("app_lib::settings", "settings, vocabulary and token savings were reset");
    return defaults;
}

std::vector<desktop::CommandSpec> reset_commands(settings::SummonApplier apply, settings::SummonRestorer restore)
{
    return {
        {"reset_everything", desktop::Runs::Main, [apply = std::move(apply), restore = std::move(restore)](desktop::CommandContext& ctx) {
             auto reset = reset_everything(ctx.app, apply, restore);
             if (!reset.ok())
                 return desktop::Outcome::failure(reset.error_text());
             return desktop::Outcome::success(settings::settings_to_ordered(*reset));
         }},
    };
}

} // namespace zuvo::lib
