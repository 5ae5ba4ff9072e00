// Host addresses in the one form the group's rules compare.

#include "HostAddresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace collab
{

// Parses the text to bytes and prints it again, so that different spellings of one address compare
// equal: "FE80:0::1" comes out as "fe80::1".
std::string canonicalAddress(const std::string& text)
{
    unsigned char raw[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN] = "";
    if(inet_pton(AF_INET, text.c_str(), raw) == 1)
    {
        return inet_ntop(AF_INET, raw, out, sizeof out) ? out : "";
    }
    if(inet_pton(AF_INET6, text.c_str(), raw) == 1)
    {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if(std::memcmp(raw, mapped, sizeof mapped) == 0)
        {
            return inet_ntop(AF_INET, raw + 12, out, sizeof out) ? out : "";
        }
        return inet_ntop(AF_INET6, raw, out, sizeof out) ? out : "";
    }
    return "";
}

bool isNumericAddress(const std::string& text)
{
    in6_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1 || inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

std::set<std::string> addressesOf(const std::string& host)
{
    std::set<std::string> out;
    const std::string numeric = canonicalAddress(host);
    if(!numeric.empty())
    {
        out.insert(numeric);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list each address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if(getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
    {
        return out;
    }
    for(auto* a = found; a; a = a->ai_next)
    {
        char text[INET6_ADDRSTRLEN] = "";
        // For another family this only forms a pointer; the family check below comes before
        // anything is read through it.
        const void* raw = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, raw, text, sizeof text))
        {
            // Taken through canonicalAddress again because the resolver may give a mapped IPv4
            // address, which has to compare equal to its plain form.
            out.insert(canonicalAddress(text));
        }
    }
    freeaddrinfo(found);
    return out;
}

}
