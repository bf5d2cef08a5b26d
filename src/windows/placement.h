// Window placement arithmetic: work areas, clamping, the mascot's start position and the chat's place.
// Pure functions over physical pixels; all sums are done in 64 bits so that no input overflows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.h"
#include "desktop/window.h"

namespace zuvo::windows {

using WorkArea = desktop::Rect;
using desktop::Point;
using desktop::Size;

inline constexpr WorkArea k_fallback_area {0, 0, 1920, 1080};

// Primary monitor's area, else the first area, else 1920 x 1080 at the origin.
WorkArea primary_work_area(const std::vector<WorkArea>& areas, const std::optional<WorkArea>& primary);

Point clamp_into_area(Point candidate, Size size, const WorkArea& area);

// The first area that holds the window's centre, else `fallback`.
WorkArea area_for(const std::vector<WorkArea>& areas, Point top_left, Size size, const WorkArea& fallback);

// Right edge, 24 pixels in, vertically centred.
Point default_mascot_position(const WorkArea& primary, Size mascot);

// The stored "mascot_position" when it is an object with integer "x" and "y"; values beyond
// 32 bits are saturated.
std::optional<Point> stored_mascot_position(const std::optional<Json>& value);

// The window at `top_left` pulled into the area that holds its centre (else into `primary`).
Point clamp_into_its_area(Point top_left, Size size, const std::vector<WorkArea>& areas, const WorkArea& primary);

// `p` moved by (dx, dy), saturated to 32 bits: offsets between windows never overflow.
Point shifted(Point p, std::int64_t dx, std::int64_t dy);

// Where the mascot starts: the stored position (or the default), clamped into its area.
Point initial_mascot_position(const std::optional<Json>& stored, const std::vector<WorkArea>& areas,
    const WorkArea& primary, Size mascot);

// Beside the mascot, on the side with more room, levelled by the mascot's third of the area.
Point place_chat(Point mascot, Size mascot_size, Size chat_size, const WorkArea& area);

} // namespace zuvo::windows
