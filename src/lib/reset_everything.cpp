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
    // One write of the three files: a refusal changes none of them, and the summon is put back.
    ZUVO_TRY(settings::apply_and_save(app, apply, restore, defaults, [&] {
        std::lock_guard words(vocabulary::words_lock()); // no change of the list comes between
        return stores.save_together({settings::settings_member(defaults), vocabulary::words_member({}),
                                     settings::savings_member(settings::Savings {})});
    }));
    settings::hold_settings(app, defaults);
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
