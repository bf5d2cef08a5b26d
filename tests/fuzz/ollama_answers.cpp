// The model server's answers: the model list, the version and an error answer's message.
#include "ollama/client.h"
#include "ollama/pull.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::ollama;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto body = fuzz::bytes_of(data, size);
    if (auto tags = parse_tags(body); tags.ok()) {
        // What the pages get of the list is JSON we can read back, one entry a model.
        auto sent = parse_json(dump(local_models_to_json(tags->models)));
        FUZZ_CHECK(sent.ok() && sent->size() == tags->models.size());
        for (auto& model : tags->models)
            FUZZ_CHECK(normalize_tag(normalize_tag(model.name)) == normalize_tag(model.name));
    }
    // Any string is a version, the empty one too; written as the server writes it, it reads the same.
    if (auto version = parse_version(body); version.ok()) {
        auto again = parse_version(dump(OrderedJson {{"version", *version}}));
        FUZZ_CHECK(again.ok() && *again == *version);
    }
    (void)error_answer_message(404, body);
    FUZZ_CHECK(normalize_tag(normalize_tag(body)) == normalize_tag(body));
    return 0;
}
