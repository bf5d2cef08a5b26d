// Window placement arithmetic, in 64-bit sums narrowed with saturation.
#include "windows/placement.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace zuvo::windows {

namespace {

// Values out of range stop at the nearest 32-bit limit: 4294967306 becomes 2147483647, where a
// plain cast would give 10.
std::int32_t saturate(std::int64_t v)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()));
}

// Truncating halves and sixths, as integer division does.
std::int64_t half(std::int64_t v) { return v / 2; }

// The right and bottom edges are outside, so areas side by side share no point: with one from 0 to
// 800 and the next from 800, x = 800 is in the second.
bool contains(const WorkArea& a, std::int64_t x, std::int64_t y)
{
    return a.x <= x && x < std::int64_t(a.x) + a.width && a.y <= y && y < std::int64_t(a.y) + a.height;
}

// The upper limit is raised to `start` when the window is longer than the area, so an oversized
// window sits at the near edge. From 100 with length 1000, v = 2000 gives 900 for size 200 and 100
// for size 2000.
std::int64_t clamp_axis(std::int64_t v, std::int64_t start, std::int64_t length, std::int64_t size)
{
    if (v < start)
        return start;
    return std::min(v, std::max(start, start + length - size));
}

} // namespace

WorkArea primary_work_area(const std::vector<WorkArea>& areas, const std::optional<WorkArea>& primary)
{
    if (primary)
        return *primary;
    if (!areas.empty())
        return areas.front();
    return k_fallback_area;
}

Point clamp_into_area(Point c, Size s, const WorkArea& a)
{
    return {saturate(clamp_axis(c.x, a.x, a.width, s.width)), saturate(clamp_axis(c.y, a.y, a.height, s.height))};
}

WorkArea area_for(const std::vector<WorkArea>& areas, Point p, Size s, const WorkArea& fallback)
{
    std::int64_t cx = std::int64_t(p.x) + half(s.width);
    std::int64_t cy = std::int64_t(p.y) + half(s.height);
    // Only the centre decides, so a window across two areas belongs to one; where areas overlap,
    // the first in the list wins.
    for (const auto& a : areas) {
        if (contains(a, cx, cy))
            return a;
    }
    return fallback;
}

Point clamp_into_its_area(Point p, Size s, const std::vector<WorkArea>& areas, const WorkArea& primary)
{
    return clamp_into_area(p, s, area_for(areas, p, s, primary));
}

Point shifted(Point p, std::int64_t dx, std::int64_t dy) { return {saturate(p.x + dx), saturate(p.y + dy)}; }

Point default_mascot_position(const WorkArea& a, Size m)
{
    return {saturate(std::int64_t(a.x) + a.width - m.width - 24), saturate(std::int64_t(a.y) + half(std::int64_t(a.height) - m.height))};
}

std::optional<Point> stored_mascot_position(const std::optional<Json>& value)
{
    if (!value || !value->is_object())
        return std::nullopt;
    auto x = value->find("x");
    auto y = value->find("y");
    // Both coordinates must be usable; one bad value rejects the pair, so a stored x is never
    // mixed with a default y.
    if (x == value->end() || y == value->end() || !x->is_number_integer() || !y->is_number_integer())
        return std::nullopt;
    // Integers beyond 64 bits read as unsigned or fail above; an unsigned beyond INT64_MAX saturates too.
    auto to64 = [](const Json& v) -> std::int64_t {
        // Large unsigned values are capped before the conversion to signed, which would otherwise
        // turn UINT64_MAX into -1 and place the mascot at the wrong end.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                              : std::int64_t(u);
        }
        return v.get<std::int64_t>();
    };
    return Point {saturate(to64(*x)), saturate(to64(*y))};
}

Point initial_mascot_position(const std::optional<Json>& stored, const std::vector<WorkArea>& areas,
    const WorkArea& primary, Size mascot)
{
    Point candidate = stored_mascot_position(stored).value_or(default_mascot_position(primary, mascot));
    // The default passes through the clamp as well, which matters when the area is smaller than
    // the mascot.
    return clamp_into_its_area(candidate, mascot, areas, primary);
}

Point place_chat(Point m, Size ms, Size cs, const WorkArea& a)
{
    std::int64_t cy = std::int64_t(m.y) + half(ms.height);
    std::int64_t mid = std::int64_t(a.y) + half(a.height);
    std::int64_t sixth = std::int64_t(a.height) / 6;
    std::int64_t y;
    // The middle band reaches a sixth of the height either side of the middle, both ends included:
    // for height 1200 from 0 it is 400 to 800. Below it the bottoms align, inside it the centres,
    // above it the tops.
    if (cy > mid + sixth)
        y = std::int64_t(m.y) + ms.height - cs.height;
    else if (cy >= mid - sixth)
        y = cy - half(cs.height);
    else
        y = m.y;
    std::int64_t x;
    // A mascot exactly at the centre gets the chat on its right. Either side leaves a gap of 8
    // pixels.
    if (std::int64_t(m.x) + half(ms.width) > std::int64_t(a.x) + half(a.width))
        x = std::int64_t(m.x) - cs.width - 8;
    else
        x = std::int64_t(m.x) + ms.width + 8;
    // The clamp comes last and wins over the gap, so in a narrow area the chat may cover part of
    // the mascot.
    return clamp_into_area({saturate(x), saturate(y)}, cs, a);
}

} // namespace zuvo::windows
