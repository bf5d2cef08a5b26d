// The token savings reader over a savings.json of any bytes, and one recording on top of what it read
// (its two counts are the input's first eight bytes). What is read writes back the same and holds the
// newest stored entries within the bound; the recording adds to every total (holding it at its top
// rather than wrapping), keeps exactly the newest entries within the bound, and what it answers is
// what a later read of the file gives.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "desktop/store.h"
#include "settings/savings.h"
#include "tests/fuzz/fuzz_support.h"

using namespace zuvo;
using namespace zuvo::settings;

namespace {

struct FixedWall : Clock {
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'767'000'000'000)); }
};

// `after` is `before` plus `added`, held at the top when the sum would pass it (compared before any
// addition: a total that wrapped round must not look like one that added up).
bool added_up(std::uint64_t before, std::uint64_t added, std::uint64_t after)
{
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    return after == (added > top - before ? top : before + added);
}

// The entries list of the stored "savings" value, as the file holds it (parsed here on its own), or
// nothing when the file has none.
std::optional<Json> stored_entries(std::string_view file)
{
    auto parsed = parse_json(file);
    if (!parsed.ok() || !parsed->is_object() || !parsed->contains("savings"))
        return std::nullopt;
    const Json& value = (*parsed)["savings"];
    if (value.is_object() && value.contains("entries") && value["entries"].is_array())
        return value["entries"];
    if (value.is_array() && value.size() == 5 && value[4].is_array())
        return value[4];
    return std::nullopt;
}

// One stored entry, in either of its forms.
SavingsEntry stored_entry(const Json& e)
{
    auto field = [&](const char* name, std::size_t at) -> const Json& { return e.is_object() ? e[name] : e[at]; };
    return {field("at", 0).get<std::uint64_t>(), field("tokens_in", 1).get<std::uint32_t>(), field("tokens_out", 2).get<std::uint32_t>()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8)
        return 0;
    std::uint32_t tokens_in, tokens_out;
    std::memcpy(&tokens_in, data, 4);
    std::memcpy(&tokens_out, data + 4, 4);
    auto folder = fuzz::fresh_scratch_folder("savings");
    std::string_view file = fuzz::bytes_of(data + 8, size - 8);
    fuzz::scratch_file(std::string("savings/") + k_savings_file, file);

    Savings loaded, answered;
    {
        desktop::Stores stores(folder);
        loaded = load_savings(stores);
        auto stored = savings_from_value(savings_to_value(loaded));
        FUZZ_CHECK(stored && *stored == loaded);
        FUZZ_CHECK(parse_json(dump(savings_to_answer(loaded))).ok());

        auto recorded = record_savings(stores, tokens_in, tokens_out, FixedWall());
        FUZZ_CHECK(recorded.ok());
        answered = *recorded;
    }
    FUZZ_CHECK(added_up(loaded.prompts, 1, answered.prompts));
    FUZZ_CHECK(added_up(loaded.total_in, tokens_in, answered.total_in));
    FUZZ_CHECK(added_up(loaded.total_out, tokens_out, answered.total_out));
    FUZZ_CHECK(added_up(loaded.total_saved, tokens_in > tokens_out ? tokens_in - tokens_out : 0, answered.total_saved));
    // What was read holds the newest of the stored entries, as many as the bound keeps. (A record
    // read as zeros may have been unreadable: that is the reader's rule, checked by the unit tests.)
    if (!loaded.entries.empty()) {
        auto stored = stored_entries(file);
        FUZZ_CHECK(stored);
        FUZZ_CHECK(loaded.entries.size() == std::min(stored->size(), k_max_savings_entries));
        for (std::size_t i = 0; i < loaded.entries.size(); ++i)
            FUZZ_CHECK(loaded.entries[i] == stored_entry((*stored)[stored->size() - loaded.entries.size() + i]));
    }
    auto& entries = answered.entries;
    FUZZ_CHECK(entries.size() == std::min(loaded.entries.size() + 1, k_max_savings_entries));
    FUZZ_CHECK((entries.back() == SavingsEntry {1'767'000'000'000, tokens_in, tokens_out}));
    // The entries before the new one are the newest of those read.
    FUZZ_CHECK(entries.size() - 1 <= loaded.entries.size());
    FUZZ_CHECK(std::equal(entries.begin(), entries.end() - 1, loaded.entries.end() - static_cast<std::ptrdiff_t>(entries.size() - 1)));

    desktop::Stores again(folder);
    FUZZ_CHECK(load_savings(again) == answered);
    return 0;
}
