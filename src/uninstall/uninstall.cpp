// The answer of the uninstall confirmation. The uninstall sequence itself is not built yet: a choice is
// logged and nothing on disk changes.
#include "uninstall/uninstall.h"

#include "common/log.h"

namespace zuvo::uninstall {

std::optional<UninstallChoice> choice_of(const std::optional<std::string>& answer)
{
    if (answer == k_button_uninstall)
        return UninstallChoice::KeepData;
    if (answer == k_button_uninstall_and_delete)
        return UninstallChoice::DeleteData;
    return std::nullopt;
}

void on_uninstall_answer(desktop::App&, const std::optional<std::string>& answer)
{
    auto choice = choice_of(answer);
    if (!choice)
        return;
    log::warn("app_lib::uninstall", "uninstall ({}) is not available in this build",
        *choice == UninstallChoice::KeepData ? "keeping the data" : "deleting the data");
}

} // namespace zuvo::uninstall
