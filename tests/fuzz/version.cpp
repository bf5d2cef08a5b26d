// Release version names and their precedence: three names, NUL-separated; the order is a total order.
#include <compare>

#include "tests/fuzz/fuzz_split.h"
#include "tests/fuzz/fuzz_support.h"
#include "updates/release.h"

using namespace zuvo;
using namespace zuvo::updates;

namespace {

// Comparing the literal 0 with an ordering turns it round: less gives greater, greater gives less,
// and equal stays equal.
std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto parts = fuzz::split_input(fuzz::bytes_of(data, size), '\0');
    std::vector<ReleaseVersion> versions;
    for (auto& part : parts)
        if (auto v = parse_version(part))
            versions.push_back(*v);
    // Cut after parsing, so a name that does not parse takes no place among the three; the loops
    // below then visit at most 27 triples.
    if (versions.size() > 3)
        versions.resize(3);
    for (auto& a : versions) {
        FUZZ_CHECK(compare_versions(a, a) == std::strong_ordering::equal);
        FUZZ_CHECK(!a.pre || !a.pre->empty());
        for (auto& b : versions) {
            FUZZ_CHECK(compare_versions(a, b) == reverse(compare_versions(b, a)));
            for (auto& c : versions) {
                auto ab = compare_versions(a, b), bc = compare_versions(b, c);
                // Equal pairs count too: with a equal to b and b less than c, a greater than c
                // would break the order.
                if (ab != std::strong_ordering::greater && bc != std::strong_ordering::greater)
                    FUZZ_CHECK(compare_versions(a, c) != std::strong_ordering::greater);
            }
        }
    }
    return 0;
}
