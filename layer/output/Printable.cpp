// Text that a peer chose, made safe for the node's lines.

#include "Printable.h"

#include <cstddef>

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

bool escaped(const std::string& text, std::size_t at, std::size_t length)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    if(length == 1)
    {
        return lead < 0x20 || lead == 0x7f || lead == '\\';
    }
    // U+0080 to U+009F: c2 80 to c2 9f.
    return length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[at + 1]) <= 0x9f;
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
