// The model catalogue compiled into the program: its records, the strict reader and the validation.
// Everything here is pure and safe from any thread; nothing is cached between loads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zuvo::models {

enum class ModelKind { SttStream, SttFinal, Llm };

// "stt-stream", "stt-final" or "llm".
std::string_view kind_name(ModelKind);

struct ModelEntry {
    std::string id;
    ModelKind kind = ModelKind::Llm;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> installed_bytes;
    std::optional<std::string> ollama_tag;
    std::string license_id;
    std::uint32_t min_ram_gb = 0;
    std::optional<std::string> status;
    std::optional<std::string> notes;

    bool is_speech() const { return kind != ModelKind::Llm; }
};

struct TierEntry {
    std::string id;
    std::uint32_t min_ram_gb = 0;
    std::optional<std::uint32_t> min_vram_gb;
    std::string llm_model_id;
    std::string stt_final_model_id;
    std::string stt_stream_model_id;
};

struct ModelCatalogue {
    std::uint32_t version = 0;
    std::vector<ModelEntry> models;
    std::vector<TierEntry> llm_tiers;

    // The first model with exactly this id.
    const ModelEntry* find(std::string_view id) const;
};

// The compiled models.json text.
std::string_view catalogue_text();

// Parses and validates the compiled catalogue afresh.
Result<ModelCatalogue> load_catalogue();

// Parses `text` strictly ("models.json: {}" on a reader fault), then validates it.
Result<ModelCatalogue> parse_catalogue(std::string_view text);

// The rules in their order; the first failing rule's text, or success.
Result<void> validate_catalogue(const ModelCatalogue&);

// The archive file name of a download address: cut at the first '?' or '#', the last
// '/'-separated segment, which must end in ".tar.bz2" or ".zip" (any letter case).
std::optional<std::string> archive_file_name(std::string_view url);

} // namespace zuvo::models
