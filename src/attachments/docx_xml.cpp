// docx_xml_text: a small XML tokenizer that keeps run text, tabs and breaks. Open elements sit on
// a vector (no recursion); whatever is still open at the end of the input is not an error.
#include "attachments/docx.h"

#include <vector>

#include "attachments/attachment.h"
#include "common/unicode.h"

namespace zuvo::attachments {

namespace {

Error damaged() { return attachment_error(AttachmentErrorKind::Unreadable, "This Word file could not be read (it may be damaged)."); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The prefix is dropped without looking up its namespace: "w:t" and "t" both give "t".
std::string_view local_name(std::string_view name)
{
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void append_code_point(std::string& out, char32_t c) { out += unicode::encode(std::u32string_view(&c, 1)); }

// A character reference's value, or 0 when it names no valid character.
char32_t char_reference(std::string_view digits)
{
    // Only a lower-case x selects hexadecimal; "X41" is read as decimal and fails on its first
    // character.
    int base = 10;
    if (!digits.empty() && digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return 0;
    std::uint32_t value = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return 0;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        // Checked after each digit, so the value stays below 2^25 and the multiplication cannot
        // wrap, however long the digits run.
        if (value > 0x10FFFF)
            return 0;
    }
    // Surrogates are not characters and have no UTF-8 form.
    if (value >= 0xD800 && value <= 0xDFFF)
        return 0;
    return static_cast<char32_t>(value);
}

// Takes the name between "&" and ";". Names outside the five predefined ones and invalid numbers
// append nothing; they are not errors.
void append_reference(std::string& out, std::string_view name)
{
    if (name == "lt")
        out += '<';
    else if (name == "gt")
        out += '>';
    else if (name == "amp")
        out += '&';
    else if (name == "quot")
        out += '"';
    else if (name == "apos")
        out += '\'';
    else if (!name.empty() && name[0] == '#') {
        if (char32_t c = char_reference(name.substr(1)))
            append_code_point(out, c);
    }
}

// One pass over the input. m_at is the next unread byte, and each handler moves it past what it
// consumed or returns false, which ends the walk as damaged. Single use, because run() moves the
// output away.
class Walk {
public:
    // The text is never longer than the XML it comes from.
    explicit Walk(std::string_view xml) : m_xml(xml) { m_out.reserve(xml.size()); }

    Result<std::string> run()
    {
        while (m_at < m_xml.size()) {
            // Both branches advance by at least one byte on success, so the loop ends.
            bool ok = m_xml[m_at] == '<' ? markup() : text();
            if (!ok)
                return damaged();
        }
        return std::move(m_out);
    }

private:
    bool starts(std::string_view prefix) const { return m_xml.substr(m_at).starts_with(prefix); }

    // Skips to just past `end`; false when the input ends first.
    bool skip_past(std::string_view end)
    {
        auto found = m_xml.find(end, m_at);
        if (found == std::string_view::npos)
            return false;
        m_at = found + end.size();
        return true;
    }

    // Consumes characters up to the next "<". References are checked for a closing semicolon
    // everywhere, but output is written only inside a t element.
    bool text()
    {
        auto end = m_xml.find('<', m_at);
        if (end == std::string_view::npos)
            end = m_xml.size();
        std::string_view chunk = m_xml.substr(m_at, end - m_at);
        m_at = end;
        while (!chunk.empty()) {
            auto amp = chunk.find('&');
            // With no ampersand left, `amp` is npos and substr takes the rest of the chunk.
            if (m_in_text)
                append_line_feeds(m_out, chunk.substr(0, amp));
            if (amp == std::string_view::npos)
                break;
            // The search stays inside the chunk, so a semicolon beyond the next tag cannot
            // complete a reference.
            auto semicolon = chunk.find(';', amp);
            if (semicolon == std::string_view::npos)
                return false; // a dangling "&"
            if (m_in_text)
                append_reference(m_out, chunk.substr(amp + 1, semicolon - amp - 1));
            chunk.remove_prefix(semicolon + 1);
        }
        return true;
    }

    bool markup()
    {
        // Longer openers are tested before "<!", which would match them too.
        if (starts("<!--")) {
            // Steps past the opener so that its own dashes cannot serve as the end: "<!-->" is
            // still an open comment.
            m_at += 4;
            return skip_past("-->");
        }
        if (starts("<![CDATA["))
            return skip_past("]]>");
        if (starts("<!"))
            return declaration();
        if (starts("<?"))
            return skip_past("?>");
        if (starts("</"))
            return end_tag();
        return start_tag();
    }

    // The ">" that closes markup begun before `from`, outside quoted values and, for a declaration,
    // outside its bracketed internal subset; npos when the input ends first.
    std::size_t closing(std::size_t from, bool brackets) const
    {
        // In <!DOCTYPE d [<!ENTITY e "x>">]> the first ">" is quoted, the second sits at depth 1,
        // and only the third, after "]" brings the depth back to 0, is returned.
        int depth = 0;
        char quote = 0;
        for (std::size_t i = from; i < m_xml.size(); ++i) {
            char c = m_xml[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (brackets && c == '[') {
                ++depth;
            } else if (brackets && c == ']') {
                --depth;
            } else if (c == '>' && depth <= 0) {
                return i;
            }
        }
        return std::string_view::npos;
    }

    // <!DOCTYPE ...>
    bool declaration()
    {
        auto close = closing(m_at + 2, true);
        if (close == std::string_view::npos)
            return false;
        m_at = close + 1;
        return true;
    }

    bool end_tag()
    {
        // A plain search will do: end tags carry no attributes, so there is no quoted ">" to step
        // over.
        auto close = m_xml.find('>', m_at);
        if (close == std::string_view::npos)
            return false;
        std::string_view name = m_xml.substr(m_at + 2, close - m_at - 2);
        while (!name.empty() && is_space(name.back()))
            name.remove_suffix(1);
        m_at = close + 1;
        // Full names are compared, prefix included, against the innermost open element.
        if (m_open.empty() || m_open.back() != name)
            return false;
        m_open.pop_back();
        auto local = local_name(name);
        // The LF belongs to the end tag, so a self-closed or unclosed paragraph adds none.
        if (local == "p")
            m_out += '\n';
        else if (local == "t")
            m_in_text = false;
        return true;
    }

    bool start_tag()
    {
        std::size_t i = m_at + 1;
        std::size_t name_end = i;
        while (name_end < m_xml.size() && !is_space(m_xml[name_end]) && m_xml[name_end] != '/' && m_xml[name_end] != '>')
            ++name_end;
        std::string_view name = m_xml.substr(i, name_end - i);
        if (name.empty())
            return false;
        // Attribute values are quoted text: a ">" inside one ends nothing.
        std::size_t close = closing(name_end, false);
        if (close == std::string_view::npos)
            return false;
        // The name stops at "/", so a self-closing slash is at name_end or later.
        bool empty = m_xml[close - 1] == '/' && close - 1 >= name_end;
        m_at = close + 1;
        auto local = local_name(name);
        // Written at the start tag, whether or not it is self-closed; the matching end tag adds
        // nothing.
        if (local == "tab")
            m_out += '\t';
        else if (local == "br" || local == "cr")
            m_out += '\n';
        else if (local == "t" && !empty)
            m_in_text = true;
        if (!empty)
            m_open.push_back(name);
        return true;
    }

    std::string_view m_xml;
    std::size_t m_at = 0;
    std::string m_out;
    bool m_in_text = false;
    // Views into m_xml, not copies: the XML must outlive the walk.
    std::vector<std::string_view> m_open;
};

} // namespace

Result<std::string> docx_xml_text(std::string_view xml)
{
    if (xml.starts_with("\xEF\xBB\xBF"))
        xml.remove_prefix(3);
    // Checked once up front. In valid UTF-8 the ASCII delimiters never occur inside a longer
    // character, so the walk can cut at bytes and still produce valid text.
    if (!unicode::is_valid_utf8(xml))
        return damaged();
    return Walk(xml).run();
}

} // namespace zuvo::attachments
