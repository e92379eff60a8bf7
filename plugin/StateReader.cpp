#include "StateReader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

namespace
{
    constexpr juce::uint32 blobMagic = 0x21324356; // "VC2!" read little-endian
    constexpr int headerSize = 8;

    // The characters XML allows at all, written out or as a reference. Zero is
    // not among them; a reference to it would cut JUCE's string short.
    constexpr bool isXmlChar (uint32_t c) noexcept
    {
        return c == 0x9 || c == 0xA || c == 0xD
            || (c >= 0x20 && c <= 0xD7FF)
            || (c >= 0xE000 && c <= 0xFFFD)
            || (c >= 0x10000 && c <= 0x10FFFF);
    }

    // Strict UTF-8: every continuation byte is 10xxxxxx, no overlong forms, no
    // surrogates, nothing above U+10FFFF. JUCE's decoder steps over the
    // continuation bytes that a lead byte announces without looking at them (and
    // its own validity check lets malformed ones through), so damaged text could
    // make the parser read past the end of its buffer.
    // The characters XML excludes (control characters other than tab and line
    // ends, U+FFFE, U+FFFF) are refused too: JUCE's writer would save them as
    // references, which are refused, and a project must reopen as it was saved.
    bool isWellFormedXmlText (const char* text, int length) noexcept
    {
        const auto* s = reinterpret_cast<const unsigned char*> (text);
        for (int i = 0; i < length;)
        {
            const unsigned char c = s[i];
            int extra = 0;
            uint32_t cp = c, min = 0;
            if (c < 0x80)                {}
            else if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1Fu; min = 0x80; }
            else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0Fu; min = 0x800; }
            else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07u; min = 0x10000; }
            else                         return false;

            if (i + extra >= length)
                return false;
            for (int k = 1; k <= extra; ++k)
            {
                if ((s[i + k] & 0xC0) != 0x80)
                    return false;
                cp = (cp << 6) | (s[i + k] & 0x3Fu);
            }
            if (cp < min || ! isXmlChar (cp))
                return false;
            i += extra + 1;
        }
        return true;
    }

    // A strict reader of the XML that our save writes and of what XML allows
    // around it that older or hand-edited projects may hold: a leading
    // declaration, white space, elements with attributes, character data, and
    // references to XML's five named entities or to characters. Everything else
    // is refused before JUCE's parser sees it, notably any "<!" markup (document
    // types and the entities they declare, but also comments and CDATA, which our
    // writer never emits) and nesting deeper than HalvoState::maxDepth.
    // It loops rather than recurses, keeps a fixed stack of open element names,
    // looks at each byte a bounded number of times (apart from sorting each
    // element's attribute names) and never reads at or past `length`.
    class DocumentScanner
    {
    public:
        DocumentScanner (const char* textToScan, int textLength) noexcept
            : text (textToScan), length (textLength) {}

        // The length of the text up to the end of the root element, or -1 when
        // the text is not a document that this reader accepts.
        int scan()
        {
            skipSpace();

            // Only the leading declaration. JUCE's parser never returns from a
            // processing instruction followed by text inside an element
            // ("<A><?x?>e"): it skips the instruction, meets the text, rolls back to
            // before the instruction and starts again. Its own writer puts none
            // anywhere but here.
            if (lookingAt ("<?"))
            {
                const int end = find ("?>", pos + 2);
                if (end < 0)
                    return -1;
                pos = end + 2;
                skipSpace();
            }

            std::array<std::string_view, (size_t) HalvoState::maxDepth> open;
            int depth = 0;

            for (;;)
            {
                if (pos >= length)
                    return -1;

                if (text[pos] != '<')
                {
                    if (depth == 0 || ! skipCharacterData())
                        return -1;
                    continue;
                }

                ++pos;

                if (peek() == '/')
                {
                    ++pos;
                    std::string_view name;
                    if (depth == 0 || ! readName (name) || name != open[(size_t) depth - 1])
                        return -1;
                    skipSpace();
                    if (peek() != '>')
                        return -1;
                    ++pos;
                    if (--depth == 0)
                        return pos;
                    continue;
                }

                // "<!" and "<?" end up here too, and fail: neither '!' nor '?' can
                // start a name.
                std::string_view name;
                bool isEmpty = false;
                if (! readName (name) || depth == HalvoState::maxDepth || ! readAttributes (isEmpty))
                    return -1;

                if (! isEmpty)
                    open[(size_t) depth++] = name;
                else if (depth == 0)
                    return pos;
            }
        }

    private:
        char peek() const noexcept { return pos < length ? text[pos] : '\0'; }

        bool lookingAt (std::string_view s) const noexcept
        {
            return (size_t) (length - pos) >= s.size() && std::memcmp (text + pos, s.data(), s.size()) == 0;
        }

        int find (std::string_view s, int from) const noexcept
        {
            const std::string_view all (text, (size_t) length);
            const auto at = all.find (s, (size_t) from);
            return at == std::string_view::npos ? -1 : (int) at;
        }

        bool skipSpace() noexcept
        {
            const int start = pos;
            while (pos < length && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
                ++pos;
            return pos > start;
        }

        // ASCII names only: JUCE decides whether a character beyond ASCII belongs
        // to a name through the C library's locale, so it might end a name where
        // this reader does not.
        bool readName (std::string_view& name) noexcept
        {
            auto isStart = [] (char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; };
            auto isPart  = [&] (char c) { return isStart (c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; };

            const int start = pos;
            if (! isStart (peek()))
                return false;
            while (pos < length && isPart (text[pos]))
                ++pos;
            name = std::string_view (text + start, (size_t) (pos - start));
            return true;
        }

        // After a start tag's name, up to and including its ">" or "/>".
        bool readAttributes (bool& isEmpty)
        {
            names.clear();

            for (;;)
            {
                const bool spaced = skipSpace();

                if (peek() == '>' || lookingAt ("/>"))
                {
                    isEmpty = text[pos] == '/';
                    pos += isEmpty ? 2 : 1;
                    break;
                }

                std::string_view name;
                if (! spaced || ! readName (name))
                    return false;
                skipSpace();
                if (peek() != '=')
                    return false;
                ++pos;
                skipSpace();

                const char quote = peek();
                if (quote != '"' && quote != '\'')
                    return false;
                ++pos;

                while (pos < length && text[pos] != quote)
                {
                    if (text[pos] == '<')
                        return false;
                    if (text[pos] != '&')
                        ++pos;
                    else if (! skipReference())
                        return false;
                }
                if (pos >= length)
                    return false;
                ++pos;

                names.push_back (name);
            }

            // XML forbids an attribute twice on one element, but JUCE's parser
            // accepts it and its value tree then keeps both: the parameter reads
            // the first, a save writes the last, and the project would reopen
            // differently from how it was saved. Sorted, because an element may
            // carry thousands of attributes.
            std::sort (names.begin(), names.end());
            return std::adjacent_find (names.begin(), names.end()) == names.end();
        }

        // Text between tags, up to the next "<" or the end.
        bool skipCharacterData() noexcept
        {
            while (pos < length && text[pos] != '<')
            {
                if (text[pos] != '&')
                    ++pos;
                else if (! skipReference())
                    return false;
            }
            return true;
        }

        // At "&": one of XML's five named entities, or a reference to a character
        // that XML allows. Any other name would send JUCE's parser to its
        // document-type entities.
        bool skipReference() noexcept
        {
            ++pos;
            for (std::string_view named : { "amp;", "lt;", "gt;", "quot;", "apos;" })
            {
                if (lookingAt (named))
                {
                    pos += (int) named.size();
                    return true;
                }
            }

            if (peek() != '#')
                return false;
            ++pos;

            const bool hex = peek() == 'x';
            if (hex)
                ++pos;

            // Enough digits for U+10FFFF; JUCE gives up on more, and no writer
            // pads them.
            const int maxDigits = hex ? 6 : 7;
            uint32_t code = 0;
            int digits = 0;
            for (; pos < length && text[pos] != ';'; ++pos)
            {
                const int d = digitValue (text[pos], hex);
                if (d < 0 || ++digits > maxDigits)
                    return false;
                code = code * (hex ? 16u : 10u) + (uint32_t) d;
            }

            if (pos >= length || digits == 0)
                return false;
            ++pos;
            return isXmlChar (code);
        }

        static int digitValue (char c, bool hex) noexcept
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }

        const char* const text;
        const int length;
        int pos = 0;
        std::vector<std::string_view> names; // one start tag's attribute names

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DocumentScanner)
    };

    // A parameter value that reads as NaN or infinity would reach a switch
    // parameter unchanged and then the host; no save of ours ever writes one.
    bool hasNonFiniteValue (const juce::XmlElement& root)
    {
        for (auto* child : root.getChildIterator())
            if (child->hasAttribute ("value") && ! std::isfinite (child->getDoubleAttribute ("value")))
                return true;

        return false;
    }
}

std::unique_ptr<juce::XmlElement> HalvoState::read (const void* data, int sizeInBytes, const juce::Identifier& rootType)
{
    if (data == nullptr || sizeInBytes <= headerSize)
        return {};

    const auto* bytes = static_cast<const char*> (data);
    if (juce::ByteOrder::littleEndianInt (bytes) != blobMagic)
        return {};

    const auto textLength = (int) juce::ByteOrder::littleEndianInt (bytes + 4);
    if (textLength <= 0)
        return {};

    // A length beyond the data is not an error: what is there is used. The text
    // also ends at its first zero byte. One byte past the bound tells a text that
    // is too long, so nothing further is looked at.
    const char* text = bytes + headerSize;
    const int available = juce::jmin (textLength, sizeInBytes - headerSize, maxTextBytes + 1);
    const auto* zero = static_cast<const char*> (std::memchr (text, 0, (size_t) available));
    const int length = zero != nullptr ? (int) (zero - text) : available;

    if (length > maxTextBytes || ! isWellFormedXmlText (text, length))
        return {};

    const int documentLength = DocumentScanner (text, length).scan();
    if (documentLength < 0)
        return {};

    // Only what the scanner read; anything after the root element is ignored, as
    // JUCE's parser would ignore it.
    auto xml = juce::parseXML (juce::String::fromUTF8 (text, documentLength));

    // Projects saved with the root in another letter case are still ours.
    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (rootType.toString()) || hasNonFiniteValue (*xml))
        return {};

    return xml;
}
