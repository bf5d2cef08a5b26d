// The token savings reader over a savings.json of any bytes, and one recording on top of what it read
// (its two counts are the input's first eight bytes). What is read writes back the same; the
// recording adds to every total (or holds a total at its top), keeps the newest entries within the
// bound, and what it answers is what a later read of the file gives.
#include <chrono>
#include <cstring>
#include <limits>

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

// `after` is `before` plus `added`, or the total held at its top.
bool added_up(std::uint64_t before, std::uint64_t added, std::uint64_t after)
{
    return after == before + added || after == std::numeric_limits<std::uint64_t>::max();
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
    fuzz::scratch_file(std::string("savings/") + k_savings_file, fuzz::bytes_of(data + 8, size - 8));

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
    auto& entries = answered.entries;
    FUZZ_CHECK(!entries.empty() && entries.size() <= k_max_savings_entries);
    FUZZ_CHECK((entries.back() == SavingsEntry {1'767'000'000'000, tokens_in, tokens_out}));
    // The entries before the new one are the newest of those read.
    FUZZ_CHECK(entries.size() - 1 <= loaded.entries.size());
    FUZZ_CHECK(std::equal(entries.begin(), entries.end() - 1, loaded.entries.end() - static_cast<std::ptrdiff_t>(entries.size() - 1)));

    desktop::Stores again(folder);
    FUZZ_CHECK(load_savings(again) == answered);
    return 0;
}
