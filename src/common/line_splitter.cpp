// LineSplitter: line ends found in the new bytes only, so each byte is looked at once.
#include "common/line_splitter.h"

namespace zuvo {

bool LineSplitter::feed(std::string_view bytes, const LineFn& fn)
{
    if (m_stopped)
        return false;
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        auto piece = bytes.substr(0, nl);
        // Counts what earlier reads left plus this piece, before anything is copied: with a bound
        // of 8, "12345" pending and "6789" arriving make 9, so the stream ends.
        if (m_pending.size() + piece.size() > m_max) {
            m_pending.clear();
            m_overlong = true;
            m_stopped = true;
            return false;
        }
        if (nl == std::string_view::npos) {
            m_pending.append(piece);
            return true;
        }
        bytes.remove_prefix(nl + 1);
        bool go_on;
        // With nothing pending, the line goes out as a view into `bytes`, without a copy.
        if (m_pending.empty()) {
            go_on = fn(piece);
        } else {
            m_pending.append(piece);
            // Moved out before the call, so m_pending is already empty for the next line, even if
            // `fn` stops here.
            std::string line = std::move(m_pending);
            m_pending.clear();
            go_on = fn(line);
        }
        if (!go_on) {
            m_stopped = true;
            return false;
        }
    }
    return true;
}

bool LineSplitter::finish(const LineFn& fn)
{
    if (m_stopped)
        return false;
    // Set before `fn` runs: the stream is over, and any later feed or finish answers false.
    m_stopped = true;
    std::string rest = std::move(m_pending);
    m_pending.clear();
    if (rest.empty())
        return true;
    return fn(rest);
}

} // namespace zuvo
