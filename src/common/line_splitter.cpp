// LineSplitter: line ends found in the new bytes only, so each byte is looked at once.
#include "common/line_splitter.h"

namespace zuvo {

bool LineSplitter::feed(std::string_view bytes, const LineFn& fn)
{
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            if (!m_dropping && m_pending.size() + bytes.size() <= m_max) {
                m_pending.append(bytes);
            } else {
                m_pending.clear();
                m_dropping = true;
            }
            return true;
        }
        auto piece = bytes.substr(0, nl);
        bytes.remove_prefix(nl + 1);
        if (m_dropping || m_pending.size() + piece.size() > m_max) {
            m_pending.clear();
            m_dropping = false;
            continue;
        }
        bool go_on;
        if (m_pending.empty()) {
            go_on = fn(piece);
        } else {
            m_pending.append(piece);
            std::string line = std::move(m_pending);
            m_pending.clear();
            go_on = fn(line);
        }
        if (!go_on)
            return false;
    }
    return true;
}

bool LineSplitter::finish(const LineFn& fn)
{
    bool dropped = m_dropping;
    m_dropping = false;
    std::string rest = std::move(m_pending);
    m_pending.clear();
    if (dropped || rest.empty())
        return true;
    return fn(rest);
}

} // namespace zuvo
