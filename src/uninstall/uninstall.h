// Uninstall: what the answer of the uninstall confirmation starts, and the sequence itself.
// Thread affinity: on_uninstall_answer runs on the dialog's answer thread; run_uninstall on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "desktop/app.h"
#include "platform/trash.h"

namespace zuvo::uninstall {

inline constexpr const char* k_button_uninstall = "Uninstall";
inline constexpr const char* k_button_uninstall_and_delete = "Uninstall and Delete Data";
inline constexpr const char* k_button_cancel = "Cancel";

// How a dialog reports the pressed button: one of its fixed answers, or a custom button's label.
struct DialogAnswer {
    enum class Kind { Yes, No, Ok, Cancel, Label };
    Kind kind = Kind::Cancel;
    std::string label;

    // The dialog facility's answer: the label of the pressed button, or nothing when it was closed.
    static DialogAnswer of(const std::optional<std::string>& label);
};

enum class UninstallChoice { KeepData, DeleteData };

std::optional<UninstallChoice> choice_of(const DialogAnswer& answer);

// What the uninstall touches; the system's by default, stand-ins in tests.
struct UninstallPorts {
    std::function<Result<void>()> unregister_listener;
    std::function<Result<void>()> remove_login_item;
    // The data, configuration, local-data, cache and log folders, in that order.
    std::function<std::vector<std::filesystem::path>()> data_folders;
    std::function<Result<std::filesystem::path>()> executable;
    std::shared_ptr<platform::Trash> trash;
    // Shows the folder in the file manager (not waited for).
    std::function<void(const std::filesystem::path&)> reveal;
    // Before any folder is deleted: stop everything that would write them again.
    std::function<void()> stop_saving;
    std::function<void()> quit;

    static UninstallPorts of(desktop::App&);
};

// The folders to delete: sorted, without repeats, only those named exactly like the application.
std::vector<std::filesystem::path> folders_to_delete(std::vector<std::filesystem::path> folders);

// The system package that installed the running program ("zuvo"), or nothing (a build folder, a copy).
// Waits for the package manager: never on the UI thread.
std::optional<std::string> installing_package();

// The answer of installing_package, asked once at start so that the confirmation never waits for it.
class InstallingPackage {
public:
    void set(std::optional<std::string> package);
    // Nothing while the question is open; then the answer.
    std::optional<std::optional<std::string>> answer() const;

private:
    mutable std::mutex m_mutex;
    std::optional<std::optional<std::string>> m_answer;
};

// Manages InstallingPackage and asks `ask` on a thread of its own, which the exit does not wait for.
void ask_installing_package(desktop::App&, std::function<std::optional<std::string>()> ask = installing_package);

// Where the running program is and what the uninstall does with it, as known now (any thread, no waiting).
struct ProgramPlace {
    std::optional<std::string> package;            // installed by this system package
    std::optional<std::filesystem::path> bundle;   // moved to the Trash
    std::optional<std::filesystem::path> program;  // its path, when it can be read
};

// An unanswered package question counts as no package: the confirmation then promises no removal.
ProgramPlace program_place(desktop::App&);

// Starts the uninstall for the answer, or does nothing. Its steps log and never report back.
void on_uninstall_answer(desktop::App&, const DialogAnswer& answer);

// The uninstall, step by step; every failure is logged and the next step runs; ends with the quit.
void run_uninstall(const UninstallPorts&, bool delete_data);

} // namespace zuvo::uninstall
