// The stored window state: window-state.json of any bytes opened through the store as the windows
// module does, its "mascot_position" read and placed on screens taken from the input's first bytes
// (work areas side by side, each at least as large as the mascot). The mascot lands wholly inside one work area, and the
// place stored again reads back and places at the same point, so a restart does not move it.
#include <cstring>
#include <vector>

#include "desktop/store.h"
#include "tests/fuzz/fuzz_support.h"
#include "windows/placement.h"
#include "windows/windows.h"

using namespace zuvo;
using namespace zuvo::windows;

namespace {

struct Bytes {
    const std::uint8_t* at;
    std::size_t left;
    std::int32_t take16()
    {
        std::int16_t v = 0;
        if (left >= 2) {
            std::memcpy(&v, at, 2);
            at += 2;
            left -= 2;
        }
        return v;
    }
    std::uint8_t take8()
    {
        if (!left)
            return 0;
        --left;
        return *at++;
    }
};

bool inside(Point p, Size s, const WorkArea& a)
{
    return a.x <= p.x && std::int64_t(p.x) + s.width <= std::int64_t(a.x) + a.width && a.y <= p.y
        && std::int64_t(p.y) + s.height <= std::int64_t(a.y) + a.height;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes in {data, size};
    std::size_t count = in.take8() % 4;
    std::uint8_t primary_pick = in.take8();
    Size mascot {in.take8() + 1, in.take8() + 1};
    std::vector<WorkArea> areas;
    for (std::size_t i = 0; i < count; ++i) {
        WorkArea a;
        std::int32_t gap = in.take16() * 4;
        a.x = areas.empty() ? gap : areas.back().x + areas.back().width + (gap & 0xfff);
        a.y = in.take16() * 4;
        a.width = mascot.width + (in.take16() & 0x3fff);
        a.height = mascot.height + (in.take16() & 0x3fff);
        areas.push_back(a);
    }
    std::optional<WorkArea> listed_primary;
    if (primary_pick < areas.size())
        listed_primary = areas[primary_pick];
    auto primary = primary_work_area(areas, listed_primary);

    auto folder = fuzz::fresh_scratch_folder("window_state");
    fuzz::scratch_file(std::string("window_state/") + k_state_file, fuzz::bytes_of(in.at, in.left));
    Point placed;
    {
        desktop::Stores stores(folder);
        auto store = stores.open(k_state_file);
        FUZZ_CHECK(store.ok()); // a damaged file opens empty
        placed = initial_mascot_position((*store)->get(k_position_key), areas, primary, mascot);
        bool in_one = inside(placed, mascot, primary);
        for (auto& a : areas)
            in_one = in_one || inside(placed, mascot, a);
        FUZZ_CHECK(in_one);
        (*store)->set(k_position_key, Json {{"x", placed.x}, {"y", placed.y}});
        FUZZ_CHECK((*store)->save().ok());
    }
    desktop::Stores again(folder);
    auto store = again.open(k_state_file);
    FUZZ_CHECK(store.ok());
    auto stored = (*store)->get(k_position_key);
    FUZZ_CHECK(stored_mascot_position(stored) == placed);
    FUZZ_CHECK(initial_mascot_position(stored, areas, primary, mascot) == placed);
    return 0;
}
