// Text that a peer chose, made safe for the node's report lines.

#include "Printable.h"

#include <cstdio>

namespace collab
{

std::string printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for(const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if(byte < 0x20 || byte == 0x7f)
        {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
        else
        {
            out += c;
        }
    }
    return out;
}

}
