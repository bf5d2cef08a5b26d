// The compiled catalogue's contents, the strict reader's refusals and the validation rules' order.
#include "models/catalogue.h"

#include <functional>
#include <gtest/gtest.h>

#include "common/json.h"

using namespace zuvo;
using namespace zuvo::models;

namespace {

// The rows of the first test hold only a file name, and the expected url is this prefix plus that
// name. The closing slash must stay, since nothing is put between the two parts.
const std::string k_archive_base = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/";

// Parses the compiled text again on each call and hands the caller its own document, so a case may
// edit, erase or append without changing what the next case starts from.
OrderedJson compiled_doc()
{
    return OrderedJson::parse(catalogue_text());
}

// Index of a model in the compiled document.
std::size_t at(const char* id)
{
    // The search runs over a fresh compiled document, not the one a case is editing. A model is
    // therefore still found after its id has been overwritten, as long as the edits change entries
    // in place or append at the end, so that positions in both documents agree.
    auto doc = compiled_doc();
    for (std::size_t i = 0; i < doc["models"].size(); ++i)
        if (doc["models"][i]["id"] == id)
            return i;
    // A fatal ASSERT cannot be used in a function that returns a value, so an unknown id is
    // recorded as a non-fatal failure and the test runs on with index 0, that is, with edits
    // landing on the first model.
    ADD_FAILURE() << id;
    return 0;
}

} // namespace

// Pins the compiled data itself: a change to a model or tier in the catalogue has to be made in
// these tables as well. Rows are compared by position, so reordering the models fails even when
// their contents are the same.
TEST(Catalogue, compiled_models_are_the_documented_ones_in_order)
{
    // One expected model. Language model rows carry a tag and no installed size, archive or
    // digest; speech rows are the reverse and have no status either.
    struct Row {
        const char* id;
        ModelKind kind;
        // Plain rather than optional, because every model here must state its size. Comparing it
        // with the entry's optional is false when that optional is empty, so a missing size fails
        // the check too.
        std::uint64_t size;
        std::optional<std::uint64_t> installed;
        std::optional<std::string> tag;
        const char* license;
        std::uint32_t min_ram;
        std::optional<std::string> status;
        std::optional<std::string> archive;
        std::optional<std::string> sha256;
    };
    using K = ModelKind;
    // A nullopt constant converts to whichever optional a column holds, so one short name serves
    // the number and the string columns alike.
    const auto none = std::nullopt;
    const Row rows[] = {
        {"stt-stream-zipformer-en-20m", K::SttStream, 127'887'156, 136'398'588, none, "sherpa-zipformer-en-20m", 2, none,
            "sherpa-onnx-streaming-zipformer-en-20M-2023-02-17.tar.bz2", "9c559283e8498d3fe95913c79ca1cb454bb26281ac2b102b41306c7d752765d9"},
        {"stt-stream-zipformer-en-2023-06-26", K::SttStream, 310'414'022, 335'746'916, none, "sherpa-zipformer-en-2023-06-26", 4, none,
            "sherpa-onnx-streaming-zipformer-en-2023-06-26.tar.bz2", "639e25b578e9e997131402199419c13a941f8e4e198e2da1ce57dbf5cf401282"},
        {"stt-final-whisper-tiny-en", K::SttFinal, 118'071'777, 256'603'197, none, "whisper-tiny-en", 2, none,
            "sherpa-onnx-whisper-tiny.en.tar.bz2", "2bd6cf965c8bb3e068ef9fa2191387ee63a9dfa2a4e37582a8109641c20005dd"},
        {"stt-final-whisper-base-en", K::SttFinal, 208'576'005, 453'084'831, none, "whisper-base-en", 4, none,
            "sherpa-onnx-whisper-base.en.tar.bz2", "475bc7052ce299c007f6d5d5407ba8601f819a2867f6eecee510ed17df581542"},
        {"stt-final-whisper-small-en", K::SttFinal, 635'693'775, 1'344'979'489, none, "whisper-small-en", 8, none,
            "sherpa-onnx-whisper-small.en.tar.bz2", "0cdba2b8aaab69e04847f3427cc9709574112e67913a1a84b7fec3a8729faa9a"},
        {"llm-granite4-3b", K::Llm, 2'099'520'968, none, "granite4:3b", "granite4-3b", 8, "tested", none, none},
        {"llm-qwen3-4b-instruct-2507", K::Llm, 2'497'293'316, none, "qwen3:4b-instruct-2507-q4_K_M", "qwen3-4b-instruct-2507", 16, "tested", none, none},
        {"llm-qwen3-8b", K::Llm, 5'225'387'677, none, "qwen3:8b", "qwen3-8b", 32, "tested", none, none},
        {"llm-qwen3-1-7b", K::Llm, 1'359'292'957, none, "qwen3:1.7b", "qwen3-1-7b", 8, "tested", none, none},
        {"llm-phi4-mini", K::Llm, 2'491'876'363, none, "phi4-mini:3.8b", "phi4-mini", 16, "tested", none, none},
        {"llm-gemma4-e2b", K::Llm, 4'587'156'264, none, "gemma4:e2b", "gemma4-e2b", 16, "untested", none, none},
        {"llm-gemma4-e4b", K::Llm, 6'583'656'264, none, "gemma4:e4b", "gemma4-e4b", 16, "untested", none, none},
    };
    auto catalogue = load_catalogue();
    // Fatal, because the lines below dereference the result, which holds a catalogue only on
    // success.
    ASSERT_TRUE(catalogue.ok()) << catalogue.error_text();
    EXPECT_EQ(catalogue->version, 1u);
    // The loop indexes both lists by the same i, so the lengths must match before it starts. A
    // fatal check here stops the test instead of letting it read past the shorter list.
    ASSERT_EQ(catalogue->models.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        const auto& m = catalogue->models[i];
        SCOPED_TRACE(r.id);
        EXPECT_EQ(m.id, r.id);
        EXPECT_EQ(m.kind, r.kind);
        EXPECT_EQ(m.size_bytes, r.size);
        EXPECT_EQ(m.installed_bytes, r.installed);
        EXPECT_EQ(m.ollama_tag, r.tag);
        EXPECT_EQ(m.license_id, r.license);
        EXPECT_EQ(m.min_ram_gb, r.min_ram);
        EXPECT_EQ(m.status, r.status);
        EXPECT_EQ(m.sha256, r.sha256);
        // Only the presence of some text is required, so the wording of the notes can change
        // without touching the table.
        EXPECT_TRUE(m.notes && !m.notes->empty());
        // A row without an archive name demands that the entry has no url at all, rather than
        // leaving the url unchecked.
        if (r.archive)
            EXPECT_EQ(m.url, k_archive_base + *r.archive);
        else
            EXPECT_EQ(m.url, std::nullopt);
    }

    // The count is checked fatally because the loop below indexes exactly three tiers.
    ASSERT_EQ(catalogue->llm_tiers.size(), 3u);
    // An empty vram means the tier must state no graphics memory minimum, which differs from a
    // minimum of 0. Of the three tiers only "high" sets one, 12.
    struct TierRow { const char* id; std::uint32_t ram; std::optional<std::uint32_t> vram; const char* llm; const char* final_pass; const char* stream; };
    const TierRow tiers[] = {
        {"low", 8, std::nullopt, "llm-granite4-3b", "stt-final-whisper-base-en", "stt-stream-zipformer-en-2023-06-26"},
        {"mid", 16, std::nullopt, "llm-qwen3-4b-instruct-2507", "stt-final-whisper-base-en", "stt-stream-zipformer-en-2023-06-26"},
        {"high", 32, 12u, "llm-qwen3-8b", "stt-final-whisper-small-en", "stt-stream-zipformer-en-2023-06-26"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& t = catalogue->llm_tiers[i];
        EXPECT_EQ(t.id, tiers[i].id);
        EXPECT_EQ(t.min_ram_gb, tiers[i].ram);
        EXPECT_EQ(t.min_vram_gb, tiers[i].vram);
        EXPECT_EQ(t.llm_model_id, tiers[i].llm);
        EXPECT_EQ(t.stt_final_model_id, tiers[i].final_pass);
        EXPECT_EQ(t.stt_stream_model_id, tiers[i].stream);
    }
    // The text is known not to be empty here, since it has already loaded with models in it, so
    // back() is valid.
    EXPECT_EQ(catalogue_text().back(), '\n');
}

// The order of the rules shows in the cases that break two or more at once. An entry with a blank
// tag and size 0 must be reported for its tag, and a repeated tier id together with a blank model
// license must be reported for the license.
TEST(Catalogue, validation_rules_report_the_first_failure_in_order)
{
    using Edit = std::function<void(OrderedJson&)>;
    // The reference return type has to be spelled out: a deduced one would return a copy, and the
    // edits would be lost instead of reaching the document.
    auto model = [](OrderedJson& d, const char* id) -> OrderedJson& { return d["models"][at(id)]; };
    const char* stream = "stt-stream-zipformer-en-20m";
    const char* llm = "llm-granite4-3b";
    // An empty error means the edited catalogue must load; otherwise the text is the whole
    // expected message.
    struct Case { const char* name; Edit edit; std::optional<std::string> error; };
    const Case cases[] = {
        {"compiled catalogue", [](OrderedJson&) {}, std::nullopt},
        {"no tiers", [](OrderedJson& d) { d["llm_tiers"] = OrderedJson::array(); }, std::nullopt},
        {"id with a space", [&](OrderedJson& d) { model(d, stream)["id"] = "stt stream"; },
            "model id 'stt stream' must be non-empty and use only letters, digits, '-' and '.'"},
        {"id with a non-ASCII letter", [&](OrderedJson& d) { model(d, stream)["id"] = "mod\u00e8le"; },
            "model id 'mod\u00e8le' must be non-empty and use only letters, digits, '-' and '.'"},
        {"empty id", [&](OrderedJson& d) { model(d, stream)["id"] = ""; },
            "model id '' must be non-empty and use only letters, digits, '-' and '.'"},
        {"mixed id passes", [&](OrderedJson& d) { d["models"].push_back(model(d, llm)); d["models"].back()["id"] = "Ab-9.zZ"; }, std::nullopt},
        {"second of two equal ids, faulty otherwise too", [&](OrderedJson& d) {
             // auto drops the reference and makes a separate object, so the blank license and zero
             // size below affect only the appended entry and the first one stays valid. The
             // expected message is then the repeated id, not either of the other faults.
             auto copy = model(d, llm);
             copy["license_id"] = "   ";
             copy["size_bytes"] = 0;
             d["models"].push_back(copy);
         }, "duplicate model id 'llm-granite4-3b'"},
        {"blank license", [&](OrderedJson& d) { model(d, llm)["license_id"] = "   "; }, "model 'llm-granite4-3b' has no license_id"},
        {"license of Unicode white space", [&](OrderedJson& d) { model(d, llm)["license_id"] = "\u00a0\u3000"; },
            "model 'llm-granite4-3b' has no license_id"},
        {"llm size 0", [&](OrderedJson& d) { model(d, llm)["size_bytes"] = 0; }, "LLM 'llm-granite4-3b' needs a size_bytes"},
        {"llm without size", [&](OrderedJson& d) { model(d, llm).erase("size_bytes"); }, "LLM 'llm-granite4-3b' needs a size_bytes"},
        {"llm blank tag before size", [&](OrderedJson& d) { model(d, llm)["ollama_tag"] = "  "; model(d, llm)["size_bytes"] = 0; },
            "LLM 'llm-granite4-3b' needs an ollama_tag"},
        {"llm tag of Unicode white space", [&](OrderedJson& d) { model(d, llm)["ollama_tag"] = "\u2003"; }, "LLM 'llm-granite4-3b' needs an ollama_tag"},
        {"llm with speech fields is fine", [&](OrderedJson& d) { model(d, llm)["url"] = "ftp://x"; model(d, llm)["sha256"] = "X"; }, std::nullopt},
        {"speech without url", [&](OrderedJson& d) { model(d, stream).erase("url"); }, "model 'stt-stream-zipformer-en-20m' needs a url"},
        {"url scheme in capitals", [&](OrderedJson& d) { model(d, stream)["url"] = "HTTPS://example.com/a.tar.bz2"; },
            "model 'stt-stream-zipformer-en-20m': url must be https"},
        {"plain http, installed_bytes missing too", [&](OrderedJson& d) {
             // Both this address and the missing installed_bytes break a rule; the expected text
             // names the address, which places the https rule first.
             model(d, stream)["url"] = "http://example.com/a.tar.bz2";
             model(d, stream).erase("installed_bytes");
         }, "model 'stt-stream-zipformer-en-20m': url must be https"},
        {"speech without sha256", [&](OrderedJson& d) { model(d, stream)["sha256"] = nullptr; }, "model 'stt-stream-zipformer-en-20m' needs a sha256"},
        {"upper-case digest", [&](OrderedJson& d) { model(d, stream)["sha256"] = std::string(64, 'A'); },
            "model 'stt-stream-zipformer-en-20m': sha256 must be 64 lowercase hex characters"},
        {"63-character digest", [&](OrderedJson& d) { model(d, stream)["sha256"] = std::string(63, 'a'); },
            "model 'stt-stream-zipformer-en-20m': sha256 must be 64 lowercase hex characters"},
        {"speech size 0", [&](OrderedJson& d) { model(d, stream)["size_bytes"] = 0; }, "model 'stt-stream-zipformer-en-20m' needs a size_bytes"},
        {"archive in capitals with a query passes", [&](OrderedJson& d) { model(d, stream)["url"] = "https://example.com/models/A.ZIP?x=1#y"; }, std::nullopt},
        {"address ending in a slash", [&](OrderedJson& d) { model(d, stream)["url"] = "https://example.com/models/"; },
            "model 'stt-stream-zipformer-en-20m': url must end in .tar.bz2 or .zip"},
        {"not an archive", [&](OrderedJson& d) { model(d, stream)["url"] = "https://example.com/a.tar.gz"; },
            "model 'stt-stream-zipformer-en-20m': url must end in .tar.bz2 or .zip"},
        {"installed_bytes last", [&](OrderedJson& d) { model(d, stream).erase("installed_bytes"); },
            "model 'stt-stream-zipformer-en-20m' needs installed_bytes (its size once unpacked)"},
        {"installed_bytes 0", [&](OrderedJson& d) { model(d, stream)["installed_bytes"] = 0; },
            "model 'stt-stream-zipformer-en-20m' needs installed_bytes (its size once unpacked)"},
        {"models before tiers", [&](OrderedJson& d) { d["llm_tiers"][1]["id"] = "low"; model(d, llm)["license_id"] = ""; },
            "model 'llm-granite4-3b' has no license_id"},
        {"duplicate tier", [](OrderedJson& d) { d["llm_tiers"][2]["id"] = "low"; }, "duplicate tier 'low'"},
        {"empty tier id is accepted", [](OrderedJson& d) { d["llm_tiers"][0]["id"] = ""; }, std::nullopt},
        {"equal min_ram_gb 8, 8, 16", [](OrderedJson& d) { d["llm_tiers"][1]["min_ram_gb"] = 8; d["llm_tiers"][2]["min_ram_gb"] = 16; }, std::nullopt},
        {"16 then 8", [](OrderedJson& d) { d["llm_tiers"][0]["min_ram_gb"] = 16; d["llm_tiers"][1]["min_ram_gb"] = 8; },
            "tier 'mid': tiers must be ordered from smallest to largest min_ram_gb"},
        {"final-pass id naming a stream model", [](OrderedJson& d) { d["llm_tiers"][0]["stt_final_model_id"] = "stt-stream-zipformer-en-20m"; },
            "tier 'low': stt_final_model_id 'stt-stream-zipformer-en-20m' has the wrong kind"},
        {"unknown final-pass id", [](OrderedJson& d) { d["llm_tiers"][0]["stt_final_model_id"] = "nope"; },
            "tier 'low': stt_final_model_id 'nope' is not in the catalogue"},
        {"llm id tested before speech ids", [](OrderedJson& d) {
             // Two bad references in one tier: an unknown final-pass id and a speech model given
             // as the language model. The second is the one expected, although it is assigned
             // later, so the order of the edits has no effect.
             d["llm_tiers"][0]["stt_final_model_id"] = "nope";
             d["llm_tiers"][0]["llm_model_id"] = "stt-final-whisper-base-en";
         }, "tier 'low': llm_model_id 'stt-final-whisper-base-en' has the wrong kind"},
        {"stream id", [](OrderedJson& d) { d["llm_tiers"][2]["stt_stream_model_id"] = "llm-qwen3-8b"; },
            "tier 'high': stt_stream_model_id 'llm-qwen3-8b' has the wrong kind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = compiled_doc();
        c.edit(doc);
        // The edited document goes back to text and through the strict reader, so a case covers
        // reading and validation together. This is how a null sha256 comes to be reported as a
        // missing one.
        auto loaded = parse_catalogue(doc.dump(2));
        if (!c.error) {
            EXPECT_TRUE(loaded.ok()) << loaded.error_text();
            continue;
        }
        // Fatal, because the next line reads the error text; a case that loads by mistake
        // therefore also ends the test before the remaining cases run.
        ASSERT_FALSE(loaded.ok());
        // The full text is compared, so a validation message must come without the "models.json: "
        // prefix that reader faults carry.
        EXPECT_EQ(loaded.error_text(), *c.error);
    }
}

TEST(Catalogue, reader_refuses_malformed_documents_with_a_located_message)
{
    // The indented form writes a space after each colon, and the search strings below depend on
    // it. The compact form would contain "size_bytes":127887156 and none of them would match.
    auto doc = compiled_doc().dump(2);
    // Changes only the first match, in a copy of the text, which keeps the cases independent. The
    // first match lies in the first model, hence the models[0] in the expected messages. For
    // example, 4294967296 is one more than the largest 32-bit value, 4294967295, and replaces that
    // model's min_ram_gb of 2.
    auto replace = [&](std::string_view from, std::string_view to) {
        auto text = doc;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        // replace returns a reference to the local string; the deduced return type is a plain
        // string, so the caller receives a copy and not a dangling reference.
        return text.replace(at, from.size(), to);
    };
    // Here the expected text is only a fragment of the message, so details such as the line and
    // column of a syntax error are left open.
    struct Case { const char* name; std::string text; const char* says; };
    const Case cases[] = {
        {"repeated key", replace("\"kind\": \"stt-stream\"", "\"kind\": \"stt-stream\", \"kind\": \"llm\""), "duplicate member \"kind\""},
        {"trailing text", doc + "\n{}", "line"},
        {"not JSON", "{\"version\": 1,", "line"},
        {"negative size", replace("\"size_bytes\": 127887156", "\"size_bytes\": -5"), "invalid value: integer `-5`, expected u64 at models[0].size_bytes"},
        {"fractional size", replace("\"size_bytes\": 127887156", "\"size_bytes\": 1.5"), "invalid type: floating point `1.5`, expected u64 at models[0].size_bytes"},
        {"min_ram_gb beyond 32 bits", replace("\"min_ram_gb\": 2", "\"min_ram_gb\": 4294967296"), "expected u32 at models[0].min_ram_gb"},
        {"unknown kind", replace("\"kind\": \"stt-stream\"", "\"kind\": \"STT-stream\""),
            "unknown variant `STT-stream`, expected one of `stt-stream`, `stt-final`, `llm` at models[0].kind"},
        {"missing license", replace("\"license_id\": \"sherpa-zipformer-en-20m\",", ""), "missing field `license_id` at models[0]"},
        {"missing llm_tiers", "{\"version\":1,\"models\":[]}", "missing field `llm_tiers`"},
        {"model is no object", "{\"version\":1,\"models\":[7],\"llm_tiers\":[]}", "invalid type: integer `7`, expected struct ModelEntry at models[0]"},
        {"tier is no object", "{\"version\":1,\"models\":[],\"llm_tiers\":[\"low\"]}", "expected struct TierEntry at llm_tiers[0]"},
        {"string size", replace("\"size_bytes\": 127887156", "\"size_bytes\": \"1\""), "invalid type: string \"1\", expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = parse_catalogue(c.text);
        ASSERT_FALSE(loaded.ok());
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for the prefix and not for its presence somewhere in the message.
        EXPECT_EQ(loaded.error_text().rfind("models.json: ", 0), 0u) << loaded.error_text();
        EXPECT_NE(loaded.error_text().find(c.says), std::string::npos) << loaded.error_text();
    }
    // Unknown keys are ignored anywhere; a null optional reads as absent.
    auto extra = compiled_doc();
    // The nested braces build an object with one member, x = 1, so an unknown key is tried with a
    // structured value here and with a plain one inside a model below.
    extra["future"] = {{"x", 1}};
    extra["models"][0]["future"] = true;
    extra["models"][0]["status"] = nullptr;
    auto loaded = parse_catalogue(extra.dump());
    ASSERT_TRUE(loaded.ok()) << loaded.error_text();
    EXPECT_EQ(loaded->models[0].status, std::nullopt);
}

TEST(Catalogue, archive_file_name_takes_the_last_segment_before_query_and_fragment)
{
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://h/a/b.tar.bz2", "b.tar.bz2"},
        {"https://h/a/B.TAR.BZ2?x=/y.zip", "B.TAR.BZ2"},
        {"https://h/a/m.Zip#frag", "m.Zip"},
        {"https://h/a/", std::nullopt},
        {"https://h/a/b.tar.gz", std::nullopt},
        {"https://h/a/b.zip/", std::nullopt},
        {".zip", ".zip"},
    };
    for (const auto& [url, name] : cases)
        EXPECT_EQ(archive_file_name(url), name) << url;
}
