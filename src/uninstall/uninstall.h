// Uninstall: what the answer of the uninstall confirmation starts.
// Thread affinity: on_uninstall_answer runs on the dialog's answer thread.
#pragma once

#include <optional>
#include <string>

#include "desktop/app.h"

namespace zuvo::uninstall {

inline constexpr const char* k_button_uninstall = "Uninstall";
inline constexpr const char* k_button_uninstall_and_delete = "Uninstall and Delete Data";
inline constexpr const char* k_button_cancel = "Cancel";

enum class UninstallChoice { KeepData, DeleteData };

// The choice a dialog answer stands for: the first button keeps the data, the second deletes it,
// anything else ("Cancel", a closed alert) is no choice.
std::optional<UninstallChoice> choice_of(const std::optional<std::string>& answer);

// Starts the uninstall for the answer, or does nothing. Its steps log and never report back.
void on_uninstall_answer(desktop::App&, const std::optional<std::string>& answer);

} // namespace zuvo::uninstall
