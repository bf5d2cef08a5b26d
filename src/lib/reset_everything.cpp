// reset_everything over the settings, word-list and savings modules.
#include "lib/reset_everything.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"
#include "desktop/app.h"
#include "desktop/store.h"
#include "settings/savings.h"
#include "vocabulary/words.h"

namespace zuvo::lib {

namespace {

// A store member the reset wrote, and what it held before.
struct Written {
    std::shared_ptr<desktop::Store> store;
    std::string key;
    desktop::Store::Kept before;
};

// Runs `save` (which writes `key` of the store file `file`) and, once it succeeded, notes what the
// member held before in `written`.
Result<void> save_keeping(desktop::Stores& stores, const char* file, const char* key, std::vector<Written>& written,
                          const std::function<Result<void>()>& save)
{
    auto store = stores.open(file);
    ZUVO_TRY(store);
    auto before = (*store)->keep(key);
    ZUVO_TRY(save());
    written.push_back({std::move(store).value(), key, std::move(before)});
    return success();
}

// Newest first; a member that cannot be put back is logged, and the others are still tried.
void put_back(std::vector<Written>& written)
{
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
        if (auto back = it->store->put_back(it->key, std::move(it->before)); !back.ok())
            log::warn("app_lib::settings", "could not put {} back after the refused reset: {}", it->store->path().string(),
                back.error_text());
    }
}

} // namespace

Result<settings::Settings> reset_everything(desktop::App& app, const settings::SummonApplier& apply,
                                           const settings::SummonRestorer& restore)
{
    auto& stores = *app.state<desktop::Stores>();
    const settings::Settings defaults;
    std::vector<Written> written;
    // A summon that cannot follow the defaults, or settings that cannot be saved, end the reset with
    // the summon put back and nothing written.
    ZUVO_TRY(save_keeping(stores, settings::k_settings_file, settings::k_settings_key, written,
        [&] { return settings::apply_and_save_settings(app, apply, restore, defaults); }));
    auto refused = [&](Error error) {
        put_back(written);
        settings::put_back_summon(app, restore, defaults);
        return error;
    };
    // Held until the list is put back too, so no change of the list comes between.
    std::lock_guard words(vocabulary::words_lock());
    if (auto saved = save_keeping(stores, vocabulary::k_vocabulary_file, vocabulary::k_words_key, written,
            [&] { return vocabulary::save_words(stores, {}); });
        !saved.ok())
        return refused(saved.error());
    if (auto saved = save_keeping(stores, settings::k_savings_file, settings::k_savings_key, written,
            [&] { return settings::save_savings(stores, settings::Savings {}); });
        !saved.ok())
        return refused(saved.error());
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
