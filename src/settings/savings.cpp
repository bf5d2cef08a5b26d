// Token savings: reading rules, the two forms and the commands.
#include "settings/savings.h"

#include <limits>

#include "desktop/app.h"
#include "desktop/store.h"

namespace zuvo::settings {

namespace {

// Whole numbers written without fraction or exponent, up to `max`.
std::optional<std::uint64_t> read_whole(const Json& v, std::uint64_t max)
{
    // The unsigned test must come first: is_number_integer is true for unsigned numbers too, and
    // 18446744073709551615 does not fit the int64 read below.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        return n <= max ? std::optional(n) : std::nullopt;
    }
    // Reached by numbers stored as signed: negatives from a file, which are refused, and plain int
    // values put into a Json by code, which pass when not negative. The sign is checked before the
    // cast, because -1 would turn into 2^64 - 1.
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) <= max ? std::optional(static_cast<std::uint64_t>(n)) : std::nullopt;
    }
    // Text, null, fractions and exponents end here, and so does 18446744073709551616, which the
    // parser can hold only as a floating-point number.
    return std::nullopt;
}

constexpr std::uint64_t k_u64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t k_u32 = std::numeric_limits<std::uint32_t>::max();

// Takes an entry as an object, where extra members are ignored, or as an array of exactly three in
// the order at, tokens_in, tokens_out. All three parts are required in both forms; there is no
// default of 0 as there is for the totals.
std::optional<SavingsEntry> read_entry(const Json& v)
{
    const Json* at = nullptr;
    const Json* in = nullptr;
    const Json* out = nullptr;
    if (v.is_object()) {
        auto find = [&](const char* name) -> const Json* {
            auto it = v.find(name);
            return it == v.end() ? nullptr : &*it;
        };
        at = find("at");
        in = find("tokens_in");
        out = find("tokens_out");
    } else if (v.is_array() && v.size() == 3) {
        at = &v[0];
        in = &v[1];
        out = &v[2];
    }
    if (!at || !in || !out)
        return std::nullopt;
    // The narrower limit on the two token counts is what makes the casts to 32 bits below
    // lossless.
    auto a = read_whole(*at, k_u64);
    auto i = read_whole(*in, k_u32);
    auto o = read_whole(*out, k_u32);
    if (!a || !i || !o)
        return std::nullopt;
    return SavingsEntry {*a, static_cast<std::uint32_t>(*i), static_cast<std::uint32_t>(*o)};
}

// Every entry must be readable, but only the newest k_max_savings_entries are kept: a longer stored
// list would be cut to them at the next recording anyway.
std::optional<std::vector<SavingsEntry>> read_entries(const Json& v)
{
    if (!v.is_array())
        return std::nullopt;
    // The number of oldest entries to leave out: 1 for a list of 2,001, 48,000 for one of 50,000.
    // The size test keeps the unsigned subtraction from wrapping for shorter lists.
    std::size_t dropped = v.size() > k_max_savings_entries ? v.size() - k_max_savings_entries : 0;
    std::vector<SavingsEntry> entries;
    entries.reserve(v.size() - dropped);
    std::size_t index = 0;
    for (auto& e : v) {
        // Read before the index is looked at, so a broken entry among the dropped ones still
        // rejects the list.
        auto entry = read_entry(e);
        if (!entry)
            return std::nullopt;
        if (index++ >= dropped)
            entries.push_back(*entry);
    }
    return entries;
}

// A total stops at the largest value instead of wrapping round to a small one.
std::uint64_t add_saturating(std::uint64_t total, std::uint64_t n) { return n > k_u64 - total ? k_u64 : total + n; }

} // namespace

std::optional<Savings> savings_from_value(const Json& value)
{
    Savings s;
    // One order serves both forms: position i here matches names[i] in the object and element i in
    // the array. A new total has to be added at the same place in each.
    std::uint64_t* totals[] = {&s.prompts, &s.total_in, &s.total_out, &s.total_saved};
    if (value.is_object()) {
        const char* names[] = {"prompts", "total_in", "total_out", "total_saved"};
        // A missing total keeps its 0, while one that is present but unreadable rejects the whole
        // value, so no half-read record gets out.
        for (int i = 0; i < 4; ++i) {
            auto it = value.find(names[i]);
            if (it == value.end())
                continue;
            auto n = read_whole(*it, k_u64);
            if (!n)
                return std::nullopt;
            *totals[i] = *n;
        }
        if (auto it = value.find("entries"); it != value.end()) {
            auto entries = read_entries(*it);
            if (!entries)
                return std::nullopt;
            s.entries = std::move(*entries);
        }
        return s;
    }
    if (value.is_array()) {
        // Four totals and the entries make five elements at most. A shorter array is accepted and
        // leaves the rest at zero: [4,2] means prompts 4 and total_in 2.
        if (value.size() > 5)
            return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i < 4) {
                auto n = read_whole(value[i], k_u64);
                if (!n)
                    return std::nullopt;
                *totals[i] = *n;
            } else {
                auto entries = read_entries(value[i]);
                if (!entries)
                    return std::nullopt;
                s.entries = std::move(*entries);
            }
        }
        return s;
    }
    return std::nullopt;
}

// Json sorts object members by name, so the order written here does not reach the file; "entries"
// comes first there.
Json savings_to_value(const Savings& s)
{
    Json entries = Json::array();
    for (auto& e : s.entries)
        entries.push_back(Json {{"at", e.at}, {"tokens_in", e.tokens_in}, {"tokens_out", e.tokens_out}});
    return Json {{"prompts", s.prompts}, {"total_in", s.total_in}, {"total_out", s.total_out}, {"total_saved", s.total_saved},
        {"entries", std::move(entries)}};
}

// OrderedJson keeps the order of insertion, so the order of these assignments is the order callers
// see.
OrderedJson savings_to_answer(const Savings& s)
{
    OrderedJson entries = OrderedJson::array();
    for (auto& e : s.entries) {
        OrderedJson entry = OrderedJson::object();
        entry["at"] = e.at;
        entry["tokens_in"] = e.tokens_in;
        entry["tokens_out"] = e.tokens_out;
        entries.push_back(std::move(entry));
    }
    OrderedJson out = OrderedJson::object();
    out["prompts"] = s.prompts;
    out["total_in"] = s.total_in;
    out["total_out"] = s.total_out;
    out["total_saved"] = s.total_saved;
    out["entries"] = std::move(entries);
    return out;
}

// Every failure ends in the zero record, so a caller cannot tell a missing file from an unreadable
// one. A recording made on top of such a value therefore starts again at prompts 1.
Savings load_savings(desktop::Stores& stores)
{
    auto store = stores.open(k_savings_file);
    if (!store.ok())
        return {};
    auto value = (*store)->get(k_savings_key);
    // A repeated member makes the value unreadable (the store keeps only the last of them).
    if (!value || (*store)->has_repeated_members(k_savings_key))
        return {};
    return savings_from_value(*value).value_or(Savings {});
}

desktop::MemberSave savings_member(const Savings& savings) { return {k_savings_file, k_savings_key, savings_to_value(savings)}; }

Result<void> save_savings(desktop::Stores& stores, const Savings& savings) { return stores.save_member(savings_member(savings)); }

// Loads, changes and saves the record in one go, with no copy kept between calls. The new record
// is returned only once it has been saved.
Result<Savings> record_savings(desktop::Stores& stores, std::uint32_t tokens_in, std::uint32_t tokens_out, const Clock& clock)
{
    auto savings = load_savings(stores);
    auto since_epoch = clock.wall_now().time_since_epoch();
    // The sign is tested before the cast: five seconds before 1970 would otherwise become a number
    // close to 2^64.
    std::uint64_t at = since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    // add_saturating compares with the room left, k_u64 - total, because total + n could already
    // have wrapped. At the largest value the room is 0, so adding 1 leaves the total as it is.
    savings.prompts = add_saturating(savings.prompts, 1);
    savings.total_in = add_saturating(savings.total_in, tokens_in);
    savings.total_out = add_saturating(savings.total_out, tokens_out);
    // The comparison guards an unsigned subtraction: 30 in and 50 out add 0, not 4294967276.
    savings.total_saved = add_saturating(savings.total_saved, tokens_in > tokens_out ? tokens_in - tokens_out : 0u);
    savings.entries.push_back({at, tokens_in, tokens_out});
    // The list is oldest first, so the cut is made at the front. load_savings returns at most
    // k_max_savings_entries, so after the push this removes one entry at most; the totals still
    // count it.
    if (savings.entries.size() > k_max_savings_entries)
        savings.entries.erase(savings.entries.begin(), savings.entries.end() - k_max_savings_entries);
    ZUVO_TRY(save_savings(stores, savings));
    return savings;
}

// Both commands answer with the whole record in declaration order, so a caller that records needs
// no second call to read the result.
std::vector<desktop::CommandSpec> savings_commands()
{
    using desktop::CommandContext;
    using desktop::Outcome;
    return {
        {"savings_record", desktop::Runs::Main, {{"tokensIn", desktop::ArgKind::U32}, {"tokensOut", desktop::ArgKind::U32}}, [](CommandContext& ctx) {
             ZUVO_ARG(tokens_in, desktop::arg_u32(ctx.call, "tokensIn"));
             ZUVO_ARG(tokens_out, desktop::arg_u32(ctx.call, "tokensOut"));
             // No clock is passed, so the default real clock stamps the entry.
             auto recorded = record_savings(*ctx.app.state<desktop::Stores>(), tokens_in, tokens_out);
             if (!recorded.ok())
                 return Outcome::failure(recorded.error_text());
             return Outcome::success(savings_to_answer(*recorded));
         }},
        {"get_savings", desktop::Runs::Main, [](CommandContext& ctx) {
             return Outcome::success(savings_to_answer(load_savings(*ctx.app.state<desktop::Stores>())));
         }},
    };
}

} // namespace zuvo::settings
