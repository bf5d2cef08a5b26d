// The model catalogue's strict reader and validation, and the archive name of a download address.
// A catalogue that is accepted is held to the rules here, written out again, and each kind of fault
// put into it must be refused.
#include <algorithm>
#include <set>

#include "models/catalogue.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::models;

namespace {

// Feeds the input to the catalogue reader and, as a download address, to archive_file_name. An
// accepted catalogue goes through check_rules, which tests it without the validator's help, and
// then a copy goes to check_refused_fault, which breaks one rule and expects validate_catalogue to
// refuse it. That order matters: the faults rely on facts check_rules has established, such as a
// speech model having an address. A rejected catalogue only has to give a non-empty error text.
bool lower_hex_64(const std::string& s)
{
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool blank(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// What an accepted catalogue must be, checked apart from the validation.
void check_rules(const ModelCatalogue& catalogue)
{
    std::set<std::string> ids;
    for (auto& model : catalogue.models) {
        FUZZ_CHECK(!model.id.empty() && ids.insert(model.id).second);
        FUZZ_CHECK(!blank(model.license_id));
        // Compares addresses, so find must return the element itself, and the loop variable has to
        // stay a reference.
        FUZZ_CHECK(catalogue.find(model.id) == &model);
        if (model.is_speech()) {
            FUZZ_CHECK(model.url && model.url->starts_with("https://") && archive_file_name(*model.url));
            FUZZ_CHECK(model.sha256 && lower_hex_64(*model.sha256));
            FUZZ_CHECK(model.size_bytes.value_or(0) > 0 && model.installed_bytes.value_or(0) > 0);
        } else {
            FUZZ_CHECK(model.ollama_tag && !blank(*model.ollama_tag) && model.size_bytes.value_or(0) > 0);
        }
    }
    std::set<std::string> tiers;
    std::uint32_t ram = 0;
    for (auto& tier : catalogue.llm_tiers) {
        // Tiers may share a RAM size but not go down: 8, 8, 16 passes and 16, 8 does not.
        FUZZ_CHECK(tiers.insert(tier.id).second && tier.min_ram_gb >= ram);
        ram = tier.min_ram_gb;
        auto* llm = catalogue.find(tier.llm_model_id);
        auto* final_pass = catalogue.find(tier.stt_final_model_id);
        auto* stream = catalogue.find(tier.stt_stream_model_id);
        FUZZ_CHECK(llm && llm->kind == ModelKind::Llm);
        FUZZ_CHECK(final_pass && final_pass->kind == ModelKind::SttFinal);
        FUZZ_CHECK(stream && stream->kind == ModelKind::SttStream);
    }
}

// One fault put into an accepted catalogue, picked by `pick`: the validation must refuse it.
void check_refused_fault(ModelCatalogue catalogue, std::uint8_t pick)
{
    // The parameter is a copy, so the fault stays out of the caller's catalogue. A fault that has
    // no place in this catalogue returns without a check.
    switch (pick % 6) {
    case 0:
        if (catalogue.models.empty())
            return;
        // pick chooses both the fault and its place: 12 gives case 0, and among 5 models repeats
        // index 2, so that id occurs twice.
        catalogue.models.push_back(catalogue.models[pick % catalogue.models.size()]);
        break;
    case 1:
        if (catalogue.models.empty())
            return;
        catalogue.models[pick % catalogue.models.size()].license_id = " ";
        break;
    case 2: {
        auto speech = std::find_if(catalogue.models.begin(), catalogue.models.end(), [](auto& m) { return m.is_speech(); });
        if (speech == catalogue.models.end())
            return;
        // The length is right but the letters are upper case, so only the lower-case rule is
        // broken.
        speech->sha256 = std::string(64, 'A');
        break;
    }
    case 3: {
        auto speech = std::find_if(catalogue.models.begin(), catalogue.models.end(), [](auto& m) { return m.is_speech(); });
        if (speech == catalogue.models.end())
            return;
        speech->url = "http" + speech->url->substr(5);
        break;
    }
    case 4:
        if (catalogue.llm_tiers.empty())
            return;
        // This id exists but names a final-pass speech model, so the fault is a wrong kind, not an
        // unknown id.
        catalogue.llm_tiers[pick % catalogue.llm_tiers.size()].llm_model_id = catalogue.llm_tiers[0].stt_final_model_id;
        break;
    default:
        // The tiers are in ascending order, so unequal ends mean that a swap breaks it; with equal
        // ends the catalogue would stay valid.
        if (catalogue.llm_tiers.size() < 2 || catalogue.llm_tiers.front().min_ram_gb == catalogue.llm_tiers.back().min_ram_gb)
            return;
        std::swap(catalogue.llm_tiers.front().min_ram_gb, catalogue.llm_tiers.back().min_ram_gb);
        break;
    }
    FUZZ_CHECK(!validate_catalogue(catalogue).ok());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::bytes_of(data, size);
    auto catalogue = parse_catalogue(text);
    if (catalogue.ok()) {
        check_rules(*catalogue);
        check_refused_fault(*catalogue, size ? data[size - 1] : 0);
    } else {
        FUZZ_CHECK(!catalogue.error_text().empty());
    }
    if (auto name = archive_file_name(text)) {
        FUZZ_CHECK(!name->empty() && name->find('/') == std::string::npos);
        FUZZ_CHECK(name->find_first_of("?#") == std::string::npos);
    }
    return 0;
}
