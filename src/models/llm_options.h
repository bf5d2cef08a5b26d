// The language-model options list: every catalogue language model with its memory need and fit.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "models/catalogue.h"
#include "models/hardware.h"
#include "models/tier.h"

namespace zuvo::models {

struct LlmOption {
    std::string id;
    std::string tag;
    std::uint64_t size_bytes = 0;
    std::uint64_t memory_needed_bytes = 0;
    bool recommended = false;
    bool fits = false;
    std::optional<std::string> warning;
    bool tested = false;
};

// Smallest first; models of equal size keep their catalogue order. The recommended model is the
// tier choice's over the same test of what is installed.
std::vector<LlmOption> llm_options(const HardwareProfile&, const ModelCatalogue&, const IsInstalled& = {});

OrderedJson llm_options_to_json(const std::vector<LlmOption>&);

} // namespace zuvo::models
