// The local model server client: tag normalising, the version and tags requests and their readers.
#include "ollama/client.h"

#include <set>

#include "common/format.h"
#include "common/unicode.h"

namespace zuvo::ollama {

using namespace std::chrono_literals;

Result<OllamaClient> new_ollama_client(std::string_view base)
{
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    auto quick = HttpClient::create(5000ms);
    ZUVO_TRY(quick);
    auto streaming = HttpClient::create(std::nullopt);
    ZUVO_TRY(streaming);
    return OllamaClient {std::string(base), *quick, *streaming};
}

std::string normalize_tag(std::string_view tag)
{
    std::string out = unicode::trim(tag);
    // Only the bytes A to Z change, so the bytes of a multi-byte UTF-8 letter pass through
    // untouched.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // This comes after the trim, so an empty or blank tag ends up as ":latest". Comparisons depend
    // on both sides having gone through here.
    if (out.find(':') == std::string::npos)
        out += ":latest";
    return out;
}

namespace {

// Carries a message out of read_tags from any depth; parse_tags catches it and turns it into an
// Error.
struct Fault {
    std::string message;
};


// Since it does not return, code after a failed type check may use the value as the checked type.
[[noreturn]] void wrong(const OrderedJson& v, std::string_view expected, const std::string& where)
{
    throw Fault {invalid_type_text(v, expected) + " at " + where};
}

Error unexpected(const std::string& message) { return Error("unexpected answer from Ollama: " + message); }

// Parses the tags answer, noting the first repeat of a field this reader knows ("models" at
// the top, "name" and "size" in a model); repeats of other members are ignored like the members.
Result<OrderedJson> parse_tags_json(std::string_view body)
{
    // What a container is to this reader. Everything under an Other stays Other, so a "name"
    // repeated inside a model's "details" is not counted.
    enum class Role { Top, ModelList, Model, Other };
    // One frame per open container: pushed at its start event and popped at its end, so the back
    // is the container being read.
    struct Frame {
        Role role;
        bool object;
        std::string last_key;
        // Kept per object, so two models that each have one "name" do not count as a repeat.
        std::set<std::string> seen;
    };
    std::vector<Frame> stack;
    std::string repeated;
    auto watch = [&](int, nlohmann::json::parse_event_t event, const OrderedJson& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
        case E::object_start: {
            // An object is a Model only directly inside the model list; the outermost one is Top.
            Role role = stack.empty() ? Role::Top : stack.back().role == Role::ModelList ? Role::Model : Role::Other;
            stack.push_back({role, true, {}, {}});
            break;
        }
        case E::array_start: {
            // The key event comes before its value, so last_key still names the member this array
            // belongs to.
            bool models = !stack.empty() && stack.back().role == Role::Top && stack.back().last_key == "models";
            stack.push_back({models ? Role::ModelList : Role::Other, false, {}, {}});
            break;
        }
        case E::key: {
            auto& frame = stack.back();
            frame.last_key = parsed.get<std::string>();
            bool known = (frame.role == Role::Top && frame.last_key == "models")
                || (frame.role == Role::Model && (frame.last_key == "name" || frame.last_key == "size"));
            // The order of the tests matters: only a known key is inserted, and a failed insert
            // means it was seen before. Later repeats leave the first one in place.
            if (known && !frame.seen.insert(frame.last_key).second && repeated.empty())
                repeated = frame.last_key;
            break;
        }
        case E::object_end:
        case E::array_end:
            if (!stack.empty())
                stack.pop_back();
            break;
        case E::value:
            break;
        }
    };
    auto value = parse_json_ordered(body, watch);
    // A syntax error is reported ahead of a duplicate noted before it.
    if (!value.ok())
        return Error(json_error_text(value.error_text()));
    if (!repeated.empty())
        return Error(zuvo::format("duplicate field `{}`", repeated));
    return value;
}

Tags read_tags(const OrderedJson& doc)
{
    if (!doc.is_object())
        wrong(doc, "struct Tags", "the top level");
    Tags tags;
    // An absent "models" means an empty list, while null or an object there is refused.
    auto models = doc.find("models");
    if (models == doc.end())
        return tags;
    if (!models->is_array())
        wrong(*models, "a sequence", "models");
    for (std::size_t i = 0; i < models->size(); ++i) {
        const auto& entry = (*models)[i];
        auto where = zuvo::format("models[{}]", i);
        if (!entry.is_object())
            wrong(entry, "struct LocalModel", where);
        LocalModel m;
        auto name = entry.find("name");
        if (name == entry.end())
            throw Fault {zuvo::format("missing field `name` at {}", where)};
        if (!name->is_string())
            wrong(*name, "a string", where + ".name");
        m.name = name->get<std::string>();
        // A missing size stays 0. A present one must have been parsed as an unsigned integer, so
        // -1, 1.5 and null are refused.
        if (auto size = entry.find("size"); size != entry.end()) {
            if (!size->is_number_unsigned())
                wrong(*size, "u64", where + ".size");
            m.size = size->get<std::uint64_t>();
        }
        tags.models.push_back(std::move(m));
    }
    return tags;
}

} // namespace

Result<Tags> parse_tags(std::string_view body)
{
    auto doc = parse_tags_json(body);
    if (!doc.ok())
        return unexpected(doc.error_text());
    try {
        return read_tags(*doc);
    } catch (const Fault& f) {
        return unexpected(f.message);
    }
}

Result<std::string> parse_version(std::string_view body)
{
    auto doc = parse_json_ordered(body);
    if (!doc.ok())
        return unexpected(json_error_text(doc.error_text()));
    if (doc->is_object()) {
        auto version = doc->find("version");
        // An empty string passes as a version; a number or an object falls through to the error
        // below.
        if (version != doc->end() && version->is_string())
            return version->get<std::string>();
    }
    return Error("the answer has no version");
}

Result<Tags> list_local_models(const OllamaClient& client)
{
    auto body = client.quick.get(client.base + "/api/tags", k_max_tags_answer);
    ZUVO_TRY(body);
    return parse_tags(*body);
}

Result<std::string> ollama_version(const OllamaClient& client)
{
    // Start and status tell a free port from a taken one by this call's error code, so a failed
    // request is handed on as it is.
    auto body = client.quick.get(client.base + "/api/version", k_max_version_answer);
    ZUVO_TRY(body);
    return parse_version(*body);
}

OrderedJson local_models_to_json(const std::vector<LocalModel>& models)
{
    // Starting from an explicit array makes an empty list print as [] and not null.
    OrderedJson out = OrderedJson::array();
    for (const auto& m : models)
        out.push_back(OrderedJson {{"name", m.name}, {"size", m.size}});
    return out;
}

} // namespace zuvo::ollama
