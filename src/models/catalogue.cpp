// The model catalogue: strict typed reading of models.json and the validation rules in their order.
#include "models/catalogue.h"

#include <limits>

#include "common/format.h"
#include "common/json.h"
#include "common/test_endpoints.h"
#include "common/unicode.h"

namespace zuvo::models {

// Text becomes a catalogue in two passes: the parsed document is first read into typed records,
// then the rules that tie fields and records together are checked. The readers pass a path such as
// `models[2].url` down with them and report a fault by throwing ReadFault, which parse_catalogue
// turns into an Error; the validators return an Error themselves. Both passes stop at the first
// problem, so the order of reads and checks decides which message comes out. The names given here
// are also the spellings that read_kind accepts.
std::string_view kind_name(ModelKind kind)
{
    switch (kind) {
    case ModelKind::SttStream: return "stt-stream";
    case ModelKind::SttFinal: return "stt-final";
    case ModelKind::Llm: return "llm";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is left out.
    return "llm";
}

// The pointer leads into `models`, so it holds only while that vector is alive and unchanged. Ids
// are compared exactly, case included, and an unknown one gives null.
const ModelEntry* ModelCatalogue::find(std::string_view id) const
{
    for (const auto& model : models)
        if (model.id == id)
            return &model;
    return nullptr;
}

namespace {

// A typed-reading fault: the message and where in the document it stands.
struct ReadFault {
    std::string message;
};


// An empty `where` stands for the document's root and drops the " at ..." part. Since this never
// returns, readers may end on a call to it without a return statement.
[[noreturn]] void fault(const std::string& where, const std::string& what)
{
    throw ReadFault {where.empty() ? what : zuvo::format("{} at {}", what, where)};
}

[[noreturn]] void wrong_type(const std::string& where, const OrderedJson& v, std::string_view expected)
{
    fault(where, invalid_type_text(v, expected));
}

// At the root the key stands alone: "" and `version` give `version`, while `models[0]` and `url`
// give `models[0].url`.
std::string field_path(const std::string& where, std::string_view key)
{
    return where.empty() ? std::string(key) : zuvo::format("{}.{}", where, key);
}

const OrderedJson& object_at(const OrderedJson& v, const std::string& where, std::string_view record)
{
    if (!v.is_object())
        wrong_type(where, v, record);
    return v;
}

// Only absence is a fault here; a null passes and is then refused by the typed reader as a wrong
// type. `where` is the path of the object, not of the field.
const OrderedJson& required(const OrderedJson& object, std::string_view key, const std::string& where)
{
    auto it = object.find(std::string(key));
    if (it == object.end())
        fault(where, zuvo::format("missing field `{}`", key));
    return *it;
}

// Absent and null both read as none.
const OrderedJson* optional(const OrderedJson& object, std::string_view key)
{
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Wrong types and wrong values get different messages. With a `max` of 4294967295, both 4294967296
// and -1 are an "invalid value", while 1.5 or a quoted "8" is a wrong type; nothing is rounded or
// converted.
std::uint64_t read_unsigned(const OrderedJson& v, const std::string& where, std::uint64_t max, std::string_view name)
{
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max)
            fault(where, zuvo::format("invalid value: integer `{}`, expected {}", v.dump(), name));
        return n;
    }
    // Unsigned numbers have returned or thrown by now, so this catches integers stored as signed,
    // such as -1.
    if (v.is_number_integer())
        fault(where, zuvo::format("invalid value: integer `{}`, expected {}", v.dump(), name));
    wrong_type(where, v, name);
}

std::uint32_t read_u32(const OrderedJson& v, const std::string& where)
{
    // The cast loses nothing, because read_unsigned has already refused what is above the 32-bit
    // maximum.
    return static_cast<std::uint32_t>(read_unsigned(v, where, std::numeric_limits<std::uint32_t>::max(), "u32"));
}

std::uint64_t read_u64(const OrderedJson& v, const std::string& where)
{
    return read_unsigned(v, where, std::numeric_limits<std::uint64_t>::max(), "u64");
}

std::string read_string(const OrderedJson& v, const std::string& where)
{
    if (!v.is_string())
        wrong_type(where, v, "a string");
    return v.get<std::string>();
}

// A new kind has to be added to the loop and the `expected` text as well as to kind_name, or its
// name is refused as an unknown variant.
ModelKind read_kind(const OrderedJson& v, const std::string& where)
{
    constexpr std::string_view expected = "one of `stt-stream`, `stt-final`, `llm`";
    if (!v.is_string())
        wrong_type(where, v, zuvo::format("{}", expected));
    const auto& text = v.get_ref<const std::string&>();
    for (auto kind : {ModelKind::SttStream, ModelKind::SttFinal, ModelKind::Llm})
        if (text == kind_name(kind))
            return kind;
    fault(where, zuvo::format("unknown variant `{}`, expected {}", text, expected));
}

// A value that is present but of the wrong type still faults; only absent or null gives none. T
// cannot be deduced from the arguments, so callers name it.
template<typename T, typename Read>
std::optional<T> read_optional(const OrderedJson& object, std::string_view key, const std::string& where, Read read)
{
    if (const auto* v = optional(object, key))
        return read(*v, field_path(where, key));
    return std::nullopt;
}

// Which optional fields a kind needs is not decided here: an entry without `url` reads well, and
// validate_model judges it later. Keys that are not asked for are passed over.
ModelEntry read_model(const OrderedJson& v, const std::string& where)
{
    const auto& o = object_at(v, where, "struct ModelEntry");
    ModelEntry m;
    // The two paths differ on purpose: a missing id is reported at `models[0]`, one of the wrong
    // type at `models[0].id`.
    m.id = read_string(required(o, "id", where), field_path(where, "id"));
    m.kind = read_kind(required(o, "kind", where), field_path(where, "kind"));
    m.url = read_optional<std::string>(o, "url", where, read_string);
    m.sha256 = read_optional<std::string>(o, "sha256", where, read_string);
    m.size_bytes = read_optional<std::uint64_t>(o, "size_bytes", where, read_u64);
    m.installed_bytes = read_optional<std::uint64_t>(o, "installed_bytes", where, read_u64);
    m.ollama_tag = read_optional<std::string>(o, "ollama_tag", where, read_string);
    m.license_id = read_string(required(o, "license_id", where), field_path(where, "license_id"));
    m.min_ram_gb = read_u32(required(o, "min_ram_gb", where), field_path(where, "min_ram_gb"));
    m.status = read_optional<std::string>(o, "status", where, read_string);
    m.notes = read_optional<std::string>(o, "notes", where, read_string);
    return m;
}

// The three model ids stay plain strings here; they are matched to models only in
// validate_tier_model, once the whole document has been read.
TierEntry read_tier(const OrderedJson& v, const std::string& where)
{
    const auto& o = object_at(v, where, "struct TierEntry");
    TierEntry t;
    t.id = read_string(required(o, "id", where), field_path(where, "id"));
    t.min_ram_gb = read_u32(required(o, "min_ram_gb", where), field_path(where, "min_ram_gb"));
    t.min_vram_gb = read_optional<std::uint32_t>(o, "min_vram_gb", where, read_u32);
    t.llm_model_id = read_string(required(o, "llm_model_id", where), field_path(where, "llm_model_id"));
    t.stt_final_model_id = read_string(required(o, "stt_final_model_id", where), field_path(where, "stt_final_model_id"));
    t.stt_stream_model_id = read_string(required(o, "stt_stream_model_id", where), field_path(where, "stt_stream_model_id"));
    return t;
}

// Paths count from zero, so a fault in the second model stands at `models[1]`. An empty array
// gives an empty list.
template<typename T, typename Read>
std::vector<T> read_list(const OrderedJson& v, const std::string& where, Read read)
{
    if (!v.is_array())
        wrong_type(where, v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out.push_back(read(v[i], zuvo::format("{}[{}]", where, i)));
    return out;
}

ModelCatalogue read_catalogue(const OrderedJson& doc)
{
    const auto& o = object_at(doc, "", "struct ModelCatalogue");
    ModelCatalogue c;
    c.version = read_u32(required(o, "version", ""), "version");
    c.models = read_list<ModelEntry>(required(o, "models", ""), "models", read_model);
    c.llm_tiers = read_list<TierEntry>(required(o, "llm_tiers", ""), "llm_tiers", read_tier);
    return c;
}

// Nothing but White_Space (U+00A0 and U+3000 included, like the other back-end texts).
bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

// Only ASCII passes: each byte of a multi-byte UTF-8 letter is 0x80 or above and falls outside the
// ranges, as do '_', '/' and ':'.
bool valid_id(std::string_view id)
{
    if (id.empty())
        return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

bool valid_sha256(std::string_view s)
{
    if (s.size() != 64)
        return false;
    for (unsigned char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Only `s` is folded to lower case, so `suffix` must be given in lower case: "Model.ZIP" matches
// ".zip", but a suffix of ".ZIP" would match nothing.
bool ends_with_ignoring_case(std::string_view s, std::string_view suffix)
{
    if (s.size() < suffix.size())
        return false;
    auto tail = s.substr(s.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        unsigned char a = tail[i], b = suffix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<unsigned char>(a - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

// `earlier` is the full list, of which only the first `index` entries are compared, so a model
// never meets itself and the later of two equal ids is the one reported. The id is checked first
// because the other messages quote it.
Result<void> validate_model(const ModelEntry& m, const std::vector<ModelEntry>& earlier, std::size_t index)
{
    const auto& id = m.id;
    if (!valid_id(id))
        return Error(zuvo::format("model id '{}' must be non-empty and use only letters, digits, '-' and '.'", id));
    for (std::size_t i = 0; i < index; ++i)
        if (earlier[i].id == id)
            return Error(zuvo::format("duplicate model id '{}'", id));
    if (is_blank(m.license_id))
        return Error(zuvo::format("model '{}' has no license_id", id));
    // An LLM is identified by its tag, so the branch returns before the download rules: url,
    // sha256 and installed_bytes are not looked at for it.
    if (m.kind == ModelKind::Llm) {
        if (!m.ollama_tag || is_blank(*m.ollama_tag))
            return Error(zuvo::format("LLM '{}' needs an ollama_tag", id));
        // A missing size and a size of 0 count as the same fault.
        if (m.size_bytes.value_or(0) == 0)
            return Error(zuvo::format("LLM '{}' needs a size_bytes", id));
        return success();
    }
    if (!m.url)
        return Error(zuvo::format("model '{}' needs a url", id));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It is case-sensitive.
    if (m.url->rfind("https://", 0) != 0)
        return Error(zuvo::format("model '{}': url must be https", id));
    if (!m.sha256)
        return Error(zuvo::format("model '{}' needs a sha256", id));
    if (!valid_sha256(*m.sha256))
        return Error(zuvo::format("model '{}': sha256 must be 64 lowercase hex characters", id));
    if (m.size_bytes.value_or(0) == 0)
        return Error(zuvo::format("model '{}' needs a size_bytes", id));
    if (!archive_file_name(*m.url))
        return Error(zuvo::format("model '{}': url must end in .tar.bz2 or .zip", id));
    if (m.installed_bytes.value_or(0) == 0)
        return Error(zuvo::format("model '{}' needs installed_bytes (its size once unpacked)", id));
    return success();
}

// `field` serves only the message. An unknown id and a known id of another kind are told apart, so
// a tier naming an stt-final model as its LLM is said to have the wrong kind.
Result<void> validate_tier_model(const ModelCatalogue& c, const TierEntry& t, std::string_view field,
    const std::string& model_id, ModelKind kind)
{
    const auto* m = c.find(model_id);
    if (!m)
        return Error(zuvo::format("tier '{}': {} '{}' is not in the catalogue", t.id, field, model_id));
    if (m->kind != kind)
        return Error(zuvo::format("tier '{}': {} '{}' has the wrong kind", t.id, field, model_id));
    return success();
}

} // namespace

std::optional<std::string> archive_file_name(std::string_view url)
{
    // The query and fragment go before the last slash is looked for, since they may hold slashes
    // too: "a/Model.ZIP?x=b/c" gives "Model.ZIP", with its case kept. A url ending in a slash has
    // no name and gives none.
    auto cut = url.find_first_of("?#");
    if (cut != std::string_view::npos)
        url = url.substr(0, cut);
    auto slash = url.rfind('/');
    auto name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (name.empty())
        return std::nullopt;
    if (!ends_with_ignoring_case(name, ".tar.bz2") && !ends_with_ignoring_case(name, ".zip"))
        return std::nullopt;
    return std::string(name);
}

Result<void> validate_catalogue(const ModelCatalogue& c)
{
    // Models come before tiers, so ids are known to be unique by the time a tier looks one up.
    for (std::size_t i = 0; i < c.models.size(); ++i)
        ZUVO_TRY(validate_model(c.models[i], c.models, i));
    for (std::size_t i = 0; i < c.llm_tiers.size(); ++i) {
        const auto& t = c.llm_tiers[i];
        for (std::size_t j = 0; j < i; ++j)
            if (c.llm_tiers[j].id == t.id)
                return Error(zuvo::format("duplicate tier '{}'", t.id));
        // Equal neighbours are allowed: 8, 8, 16 passes, while 16, 8 fails at the second tier. The
        // first tier is compared with 0, which no unsigned value is below.
        std::uint32_t previous = i == 0 ? 0 : c.llm_tiers[i - 1].min_ram_gb;
        if (t.min_ram_gb < previous)
            return Error(zuvo::format("tier '{}': tiers must be ordered from smallest to largest min_ram_gb", t.id));
        ZUVO_TRY(validate_tier_model(c, t, "llm_model_id", t.llm_model_id, ModelKind::Llm));
        ZUVO_TRY(validate_tier_model(c, t, "stt_final_model_id", t.stt_final_model_id, ModelKind::SttFinal));
        ZUVO_TRY(validate_tier_model(c, t, "stt_stream_model_id", t.stt_stream_model_id, ModelKind::SttStream));
    }
    return success();
}

Result<ModelCatalogue> parse_catalogue(std::string_view text)
{
    auto doc = parse_json_strict(text);
    if (!doc.ok())
        return Error("models.json: " + json_error_text(doc.error_text()));
    ModelCatalogue catalogue;
    // Only ReadFault is turned into an Error here; an exception of another type would go on to the
    // caller.
    try {
        catalogue = read_catalogue(*doc);
    } catch (const ReadFault& f) {
        return Error("models.json: " + f.message);
    }
    ZUVO_TRY(validate_catalogue(catalogue));
    return catalogue;
}

Result<ModelCatalogue> load_catalogue()
{
    // A replacement text goes through the same parsing and validation as the usual one. Nothing is
    // kept between calls, so each one parses anew.
    const auto& replaced = test_endpoints().catalogue_text;
    return parse_catalogue(replaced ? std::string_view(*replaced) : catalogue_text());
}

} // namespace zuvo::models
