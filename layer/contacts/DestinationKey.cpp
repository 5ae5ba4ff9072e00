// Where a proxy's calls go: the transport, address and port that Ice connects to.

#include "DestinationKey.h"

#include <Ice/Ice.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace collab
{

namespace
{

// The numeric address as text, or empty when the host is no numeric address. AI_NUMERICHOST
// makes getaddrinfo parse only: it never asks a resolver, so it cannot block.
std::string numericAddress(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if(getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
    {
        return std::string();
    }
    char text[INET6_ADDRSTRLEN + 16] = {0};
    std::string result;
    if(found->ai_family == AF_INET)
    {
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        result = inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) ? text : "";
    }
    else if(found->ai_family == AF_INET6)
    {
        const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
        if(IN6_IS_ADDR_V4MAPPED(&ipv6->sin6_addr))
        {
            in_addr ipv4;
            std::memcpy(&ipv4, ipv6->sin6_addr.s6_addr + 12, sizeof ipv4);
            result = inet_ntop(AF_INET, &ipv4, text, sizeof text) ? text : "";
        }
        else if(inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text))
        {
            result = text;
        }
    }
    freeaddrinfo(found);
    return result;
}

std::string lowerName(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if(name.size() > 1 && name.back() == '.')
    {
        name.pop_back();
    }
    return name;
}

}

// Without a scope id: every ::1%N reaches the one loopback, and a bound that kept them apart
// would be a bound per spelling. Link-local addresses of distinct interfaces then share a
// destination's bound, which errs on the safe side.
std::string canonicalHost(const std::string& host)
{
    std::string bare = host;
    if(bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
    {
        bare = bare.substr(1, bare.size() - 2);
    }
    // A scope id, by number or by interface name, does not move ::1 or any address but a
    // link-local one; and no host name holds a '%'.
    bare = bare.substr(0, bare.find('%'));
    if(bare.find('\0') == std::string::npos)
    {
        const auto address = numericAddress(bare);
        if(!address.empty())
        {
            return address;
        }
    }
    const auto name = lowerName(bare);
    return name.empty() || name == "localhost" ? "127.0.0.1" : name;
}

std::vector<std::string> destinationKeys(const mirvek::net::ContactPrxPtr& twoway)
{
    std::set<std::string> destinations;
    for(const auto& endpoint : twoway->ice_getEndpoints())
    {
        const auto info = endpoint->getInfo();
        if(!info || info->datagram() || (twoway->ice_isSecure() && !info->secure()))
        {
            continue;
        }
        std::shared_ptr<Ice::IPEndpointInfo> ip;
        for(auto layer = info; layer && !ip; layer = layer->underlying)
        {
            ip = std::dynamic_pointer_cast<Ice::IPEndpointInfo>(layer);
        }
        // An endpoint of a kind without an address is known by its text.
        destinations.insert(ip ? std::to_string(info->type()) + " " + canonicalHost(ip->host) + " " +
                                     std::to_string(ip->port)
                               : endpoint->toString());
    }
    return std::vector<std::string>(destinations.begin(), destinations.end());
}

}
