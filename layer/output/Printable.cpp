// Text that a peer chose, made safe for the node's lines.

#include "Printable.h"

#include <cstddef>
#include <utility>

namespace collab
{

namespace
{

// The length of the well-formed UTF-8 sequence that starts at text[at] (no overlong form, no
// surrogate, nothing above U+10FFFF), or 0 when none starts there.
std::size_t sequenceLength(const std::string& text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if(lead < 0x80)
    {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80; // the range of the second byte; later ones are 80 to bf
    unsigned char high = 0xbf;
    if(lead >= 0xc2 && lead <= 0xdf)
    {
        length = 2;
    }
    else if(lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    }
    else if(lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    }
    if(length == 0 || text.size() - at < length)
    {
        return 0;
    }
    for(std::size_t i = 1; i < length; ++i)
    {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if(next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf))
        {
            return 0;
        }
    }
    return length;
}

// The code point of a well-formed sequence of the given length.
char32_t codePoint(const std::string& text, std::size_t at, std::size_t length)
{
    static const unsigned char leadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
    char32_t point = static_cast<unsigned char>(text[at]) & leadBits[length];
    for(std::size_t i = 1; i < length; ++i)
    {
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
    }
    return point;
}

// Characters that print as nothing, or that move or reorder what follows them: a line that
// holds them can look like another line. Unicode's format characters, the code points it says
// to ignore when they cannot be shown (variation selectors, fillers, tags, and those kept for
// such use), and its line and paragraph separators.
bool invisible(char32_t point)
{
    static const std::pair<char32_t, char32_t> ranges[] = {
        {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
        {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x115f, 0x1160},   {0x17b4, 0x17b5},
        {0x180b, 0x180f},   {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},   {0x3164, 0x3164},
        {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},   {0x110bd, 0x110bd},
        {0x110cd, 0x110cd}, {0x13430, 0x1345f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
    };
    for(const auto& range : ranges)
    {
        if(point >= range.first && point <= range.second)
        {
            return true;
        }
    }
    return false;
}

bool escaped(const std::string& text, std::size_t at, std::size_t length)
{
    const char32_t point = codePoint(text, at, length);
    // C0 and C1 controls, DEL, and the backslash, which then starts every escape.
    return point < 0x20 || (point >= 0x7f && point <= 0x9f) || point == '\\' || invisible(point);
}

void appendEscaped(std::string& out, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

}

std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for(std::size_t at = 0; at < text.size();)
    {
        const std::size_t length = sequenceLength(text, at);
        if(length == 0 || escaped(text, at, length))
        {
            // An invalid byte alone; a control's bytes all.
            const std::size_t end = at + (length == 0 ? 1 : length);
            for(; at < end; ++at)
            {
                appendEscaped(out, static_cast<unsigned char>(text[at]));
            }
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

}
