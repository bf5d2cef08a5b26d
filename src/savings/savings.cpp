// Token savings: reading rules, the two JSON forms, savings.json and the two commands.
#include "savings/savings.h"

#include <limits>

#include "desktop/app.h"
#include "desktop/store.h"

namespace zuvo::savings {

using desktop::CommandContext;
using desktop::Outcome;
using desktop::Runs;

namespace {

// Keeps running totals of prompt tokens in a store, adds one prompt at a time and offers reading
// and recording as two commands. Reading is strict: one value of the wrong type or range makes
// savings_from_value reject everything, and load_savings then starts from empty savings.
// savings_record loads, adds and saves, and returns the new totals only if the save succeeded.
// savings_to_value makes the stored form and savings_to_ordered the commands' answer. The order of
// these names is also the order of the array form and of the parts in savings_from_value.
constexpr const char* k_fields[] = {"prompts", "total_in", "total_out", "total_saved", "entries"};
// The order matters here too: an entry in array form is read by these positions.
constexpr const char* k_entry_fields[] = {"at", "tokens_in", "tokens_out"};

// A whole number written without fraction or exponent, within `max`.
std::optional<std::uint64_t> whole(const Json& value, std::uint64_t max)
{
    // Text such as 5.0, 5e0 or -1 does not parse to an unsigned number and is refused. So is a
    // Json built in code from a signed int, even a positive one.
    if (!value.is_number_unsigned())
        return std::nullopt;
    auto n = value.get<std::uint64_t>();
    if (n > max)
        return std::nullopt;
    return n;
}

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
// The bound makes the narrowing casts in entry_from_value lossless: 4294967296 is refused instead
// of becoming 0.
constexpr std::uint64_t k_u32_max = std::numeric_limits<std::uint32_t>::max();

// Takes {"at": 1, "tokens_in": 2, "tokens_out": 3} or [1, 2, 3] alike. Unlike the totals, no part
// may be missing; unknown members of an object are ignored.
std::optional<SavingsEntry> entry_from_value(const Json& value)
{
    const Json* parts[3] = {};
    if (value.is_object()) {
        for (int i = 0; i < 3; ++i) {
            auto it = value.find(k_entry_fields[i]);
            if (it == value.end())
                return std::nullopt;
            parts[i] = &*it;
        }
    } else if (value.is_array() && value.size() == 3) {
        for (int i = 0; i < 3; ++i)
            parts[i] = &value[static_cast<std::size_t>(i)];
    } else {
        return std::nullopt;
    }
    auto at = whole(*parts[0], k_u64_max);
    auto in = whole(*parts[1], k_u32_max);
    auto out = whole(*parts[2], k_u32_max);
    if (!at || !in || !out)
        return std::nullopt;
    return SavingsEntry {*at, static_cast<std::uint32_t>(*in), static_cast<std::uint32_t>(*out)};
}

} // namespace

// Missing parts keep their defaults, so [3, 100] sets prompts and total_in alone, but a part that
// is present must be valid: null is refused, not taken as missing. An array of more than five is
// refused, while unknown members of an object are ignored.
std::optional<Savings> savings_from_value(const Json& value)
{
    const Json* parts[5] = {};
    if (value.is_object()) {
        for (int i = 0; i < 5; ++i) {
            auto it = value.find(k_fields[i]);
            if (it != value.end())
                parts[i] = &*it;
        }
    } else if (value.is_array()) {
        if (value.size() > 5)
            return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            parts[i] = &value[i];
    } else {
        return std::nullopt;
    }

    Savings savings;
    // The pointers must follow the order of k_fields, since both are indexed by the same i.
    std::uint64_t* totals[4] = {&savings.prompts, &savings.total_in, &savings.total_out, &savings.total_saved};
    for (int i = 0; i < 4; ++i) {
        if (!parts[i])
            continue;
        auto n = whole(*parts[i], k_u64_max);
        if (!n)
            return std::nullopt;
        *totals[i] = *n;
    }
    if (parts[4]) {
        if (!parts[4]->is_array())
            return std::nullopt;
        savings.entries.reserve(parts[4]->size());
        // One bad entry rejects the totals as well. The number of entries is not limited here;
        // add_prompt trims the list.
        for (const auto& item : *parts[4]) {
            auto entry = entry_from_value(item);
            if (!entry)
                return std::nullopt;
            savings.entries.push_back(*entry);
        }
    }
    return savings;
}

// The counts are unsigned, so they are stored as unsigned numbers and pass whole() when read back.
Json savings_to_value(const Savings& s)
{
    Json entries = Json::array();
    for (const auto& e : s.entries)
        entries.push_back(Json {{"at", e.at}, {"tokens_in", e.tokens_in}, {"tokens_out", e.tokens_out}});
    return Json {{"entries", std::move(entries)}, {"prompts", s.prompts}, {"total_in", s.total_in}, {"total_out", s.total_out},
        {"total_saved", s.total_saved}};
}

OrderedJson savings_to_ordered(const Savings& s)
{
    // OrderedJson keeps the order of insertion, so the order of these assignments is the order in
    // the output.
    OrderedJson out = OrderedJson::object();
    out["prompts"] = s.prompts;
    out["total_in"] = s.total_in;
    out["total_out"] = s.total_out;
    out["total_saved"] = s.total_saved;
    OrderedJson entries = OrderedJson::array();
    for (const auto& e : s.entries) {
        OrderedJson entry = OrderedJson::object();
        entry["at"] = e.at;
        entry["tokens_in"] = e.tokens_in;
        entry["tokens_out"] = e.tokens_out;
        entries.push_back(std::move(entry));
    }
    out["entries"] = std::move(entries);
    return out;
}

// A store that does not open, an absent value, a repeated member and an invalid value all give
// empty savings, without an error to the caller. The next savings_record then writes its totals
// over what was there.
Savings load_savings(desktop::Stores& stores)
{
    auto store = stores.open(k_savings_file);
    if (!store.ok())
        return {};
    auto value = (*store)->get(k_savings_key);
    if (!value || (*store)->has_repeated_members(k_savings_key))
        return {};
    return savings_from_value(*value).value_or(Savings {});
}

Result<void> save_savings(desktop::Stores& stores, const Savings& savings)
{
    auto store = stores.open(k_savings_file);
    if (!store.ok())
        return store.error();
    // A value that repeated a member reads as zeros; putting it back without that mark would make
    // it readable, so it goes back as absent, which reads the same.
    auto previous = (*store)->has_repeated_members(k_savings_key) ? std::nullopt : (*store)->get(k_savings_key);
    (*store)->set(k_savings_key, savings_to_value(savings));
    // If the write fails, the earlier value goes back into the open store, so later reads do not
    // show a prompt that was reported as not saved.
    auto saved = (*store)->save();
    if (!saved.ok())
        (*store)->restore(k_savings_key, std::move(previous));
    return saved;
}

std::uint64_t epoch_ms(std::chrono::system_clock::time_point now)
{
    auto since = now.time_since_epoch();
    // A clock set before 1970 gives 0; the cast would turn a negative count into a huge number.
    if (since.count() < 0)
        return 0;
    return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(since).count());
}

// Works on its own copy, so the caller's savings stay as they were until the result is saved.
Savings add_prompt(Savings s, std::uint32_t tokens_in, std::uint32_t tokens_out, std::uint64_t at)
{
    s.prompts += 1;
    s.total_in += tokens_in;
    s.total_out += tokens_out;
    // Unsigned subtraction would wrap, so a prompt that grew adds nothing: 100 in and 30 out add
    // 70, 30 in and 100 out add 0. Hence total_saved can exceed total_in minus total_out.
    s.total_saved += tokens_in > tokens_out ? tokens_in - tokens_out : 0u;
    s.entries.push_back({at, tokens_in, tokens_out});
    // New entries go to the end, so the oldest are dropped from the front, as many as exceed the
    // limit. The totals still count the dropped prompts.
    if (s.entries.size() > k_max_entries)
        s.entries.erase(s.entries.begin(), s.entries.end() - static_cast<std::ptrdiff_t>(k_max_entries));
    return s;
}

Result<Savings> savings_record(desktop::Stores& stores, const Clock& clock, std::uint32_t tokens_in, std::uint32_t tokens_out)
{
    // Loading and saving are separate steps with no lock around them here; both commands are
    // declared Runs::Main.
    Savings updated = add_prompt(load_savings(stores), tokens_in, tokens_out, epoch_ms(clock.wall_now()));
    ZUVO_TRY(save_savings(stores, updated));
    return updated;
}

Savings get_savings(desktop::Stores& stores) { return load_savings(stores); }

std::vector<desktop::CommandSpec> commands()
{
    return {
        {"get_savings", Runs::Main, [](CommandContext& ctx) {
            return Outcome::success(savings_to_ordered(get_savings(*ctx.app.state<desktop::Stores>())));
        }},
        {"savings_record", Runs::Main, [](CommandContext& ctx) {
            // The arguments are named in camel case, while the answer's members use underscores.
            ZUVO_ARG(tokens_in, desktop::arg_u32(ctx.call, "tokensIn"));
            ZUVO_ARG(tokens_out, desktop::arg_u32(ctx.call, "tokensOut"));
            auto updated = savings_record(*ctx.app.state<desktop::Stores>(), Clock::real(), tokens_in, tokens_out);
            if (!updated.ok())
                return Outcome::failure(updated.error_text());
            return Outcome::success(savings_to_ordered(*updated));
        }},
    };
}

} // namespace zuvo::savings
