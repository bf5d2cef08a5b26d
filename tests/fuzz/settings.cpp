// The settings record: settings.json read through the store as at start-up, and a record sent by a page,
// then the sanitiser.
#include "desktop/store.h"
#include "settings/settings.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::settings;

namespace {

void check_record(const Settings& read)
{
    auto clean = sanitize_settings(read);
    FUZZ_CHECK(sanitize_settings(clean) == clean);
    FUZZ_CHECK(clean.summon.threshold_ms >= 250 && clean.summon.threshold_ms <= 900);
    FUZZ_CHECK(!clean.summon.chord.empty());
    // Both stored and sent forms read back as the record.
    auto stored = settings_from_value(settings_to_value(read));
    FUZZ_CHECK(stored.ok() && *stored == read);
    auto sent = parse_json_strict(settings_to_json(clean));
    FUZZ_CHECK(sent.ok());
    auto back = settings_from_value(*sent);
    FUZZ_CHECK(back.ok() && *back == clean);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::bytes_of(data, size);
    auto folder = fuzz::fresh_scratch_folder("settings");
    fuzz::scratch_file("settings/" + std::string(k_settings_file), text);
    desktop::Stores stores(folder);
    auto loaded = load_settings(stores);
    FUZZ_CHECK(sanitize_settings(loaded) == loaded);

    // A page sends the record itself, not the file around it.
    if (auto sent = parse_json_strict(text); sent.ok()) {
        if (auto read = settings_from_value(*sent); read.ok())
            check_record(*read);
    }
    if (auto stored = parse_json(text); stored.ok() && stored->is_object() && stored->contains(k_settings_key)) {
        if (auto read = settings_from_value((*stored)[k_settings_key]); read.ok())
            check_record(*read);
    }
    return 0;
}
