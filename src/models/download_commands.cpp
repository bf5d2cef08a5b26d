// The speech-model download commands.
#include "models/download_commands.h"

#include <exception>

#include "common/format.h"
#include "desktop/app.h"
#include "download/download_state.h"
#include "models/catalogue.h"
#include "models/install_model.h"
#include "models/models_dir.h"

namespace zuvo::models {

namespace fs = std::filesystem;
using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

namespace {

template<typename T>
OrderedJson or_null(const std::optional<T>& v)
{
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

OrderedJson model_json(const ModelEntry& m, bool installed)
{
    OrderedJson o = OrderedJson::object();
    o["id"] = m.id;
    o["kind"] = std::string(kind_name(m.kind));
    o["url"] = or_null(m.url);
    o["sha256"] = or_null(m.sha256);
    o["size_bytes"] = or_null(m.size_bytes);
    o["installed_bytes"] = or_null(m.installed_bytes);
    o["ollama_tag"] = or_null(m.ollama_tag);
    o["license_id"] = m.license_id;
    o["min_ram_gb"] = m.min_ram_gb;
    o["status"] = or_null(m.status);
    o["notes"] = or_null(m.notes);
    o["installed"] = installed;
    return o;
}

// "force" may be absent or null (false); anything else must be a boolean.
Result<bool> force_arg(const desktop::Call& call)
{
    if (const auto* payload = std::get_if<OrderedJson>(&call.payload)) {
        auto it = payload->is_object() ? payload->find("force") : payload->end();
        if (it == payload->end() || it->is_null())
            return false;
    }
    return desktop::arg_bool(call, "force");
}

Outcome download_model(CommandContext& ctx)
{
    ZUVO_ARG(id, desktop::arg_string(ctx.call, "id"));
    ZUVO_ARG(force, force_arg(ctx.call));
    auto catalogue = load_catalogue();
    if (!catalogue.ok())
        return Outcome::failure(catalogue.error_text());
    const auto* model = catalogue->find(id);
    if (!model)
        return Outcome::failure(zuvo::format("unknown model '{}'", id));
    if (!model->url || !model->sha256)
        return Outcome::failure(zuvo::format("model '{}' is not a downloadable file", id));
    auto models = models_dir();
    if (!models.ok())
        return Outcome::failure(models.error_text());
    auto state = ctx.app.state<download::DownloadState>();
    // A request for a model that is downloading joins that download (a wizard that comes back, a Try
    // again) and answers as it ends; a forced one then removes nothing.
    auto entered = state->begin_or_join(id);
    if (auto* running = std::get_if<std::shared_ptr<JobEnd>>(&entered))
        return Outcome::from((*running)->wait());
    // The job's entry leaves the map however this body ends, before its joiners hear the outcome.
    auto& job = std::get<CancelFlags::Job>(entered);
    auto outcome = [&]() -> Result<void> {
        // Only after the busy test, so a forced request never replaces the folder under a running
        // install; the installed folder stays until the new one is unpacked.
        InstallOptions options;
        options.again = force;
        desktop::App& app = ctx.app;
        EmitToAll emit = [&app](const std::string& event, const std::string& payload) { app.emit(event, payload); };
        try {
            return install_model(emit, id, *models, *model->url, *model->sha256, *job.flag(), options);
        } catch (const std::exception& e) {
            return Error(zuvo::format("download task failed: {}", e.what()));
        }
    }();
    job.finish(outcome);
    return Outcome::from(outcome);
}

} // namespace

Result<OrderedJson> list_models()
{
    auto catalogue = load_catalogue();
    ZUVO_TRY(catalogue);
    auto models = models_dir();
    ZUVO_TRY(models);
    OrderedJson out = OrderedJson::array();
    for (const auto& m : catalogue->models)
        out.push_back(model_json(m, installed_model_dir(*models, m.id).has_value()));
    return out;
}

std::vector<desktop::CommandSpec> download_commands()
{
    return {
        {"list_models", Runs::Main, [](CommandContext&) {
             auto list = list_models();
             return list.ok() ? Outcome::success(*list) : Outcome::failure(list.error_text());
         }},
        {"download_model", Runs::Task, {{"id", desktop::ArgKind::Text}, {"force", desktop::ArgKind::Flag}}, download_model},
        {"cancel_download", Runs::Main, {{"id", desktop::ArgKind::Text}}, [](CommandContext& ctx) {
             ZUVO_ARG(id, desktop::arg_string(ctx.call, "id"));
             ctx.app.state<download::DownloadState>()->cancel(id);
             return Outcome::success();
         }},
    };
}

} // namespace zuvo::models
