// OllamaClient: the back end's client of the local model server's HTTP interface.
// Blocking; call it from the task pool only. Safe from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "ollama/http_client.h"

namespace zuvo::ollama {

inline constexpr const char* k_ollama_base = "http://127.0.0.1:11434";

// The most of an answer held in memory. A tags answer carries a few hundred bytes per installed
// model (under 1 MiB for thousands of models); a version answer is some twenty bytes. Past these
// the call fails with http::answer_too_long naming the address.
inline constexpr std::size_t k_max_tags_answer = 16 * 1024 * 1024;
inline constexpr std::size_t k_max_version_answer = 1024 * 1024;

struct OllamaClient {
    std::string base;     // without a trailing '/'
    HttpClient quick;     // 2 s to connect, 5 s in all
    HttpClient streaming; // 2 s to connect, no overall limit (pulls)
};

struct LocalModel {
    std::string name;
    std::uint64_t size = 0;
};

struct Tags {
    std::vector<LocalModel> models;
};

// Every trailing '/' of `base` is dropped.
Result<OllamaClient> new_ollama_client(std::string_view base);

// The comparison form of a model tag: White_Space trimmed, ASCII lower case, ":latest" when untagged.
std::string normalize_tag(std::string_view tag);

// GET /api/tags and GET /api/version on the quick client.
Result<Tags> list_local_models(const OllamaClient&);
Result<std::string> ollama_version(const OllamaClient&);

// The readers of those answers ("unexpected answer from Ollama: {}", "the answer has no version").
Result<Tags> parse_tags(std::string_view body);
Result<std::string> parse_version(std::string_view body);

// [{"name", "size"}, ...] in the server's order.
OrderedJson local_models_to_json(const std::vector<LocalModel>&);

} // namespace zuvo::ollama
