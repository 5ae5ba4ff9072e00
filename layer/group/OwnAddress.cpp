// Checks of the node's own address, and the address a closed group's node calls from.

#include "OwnAddress.h"

#include "HostAddresses.h"
#include "SettingsError.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <Ice/Ice.h>

#include <cerrno>

namespace collab
{

namespace
{

// The broadcast address of each IPv4 network of this machine's interfaces, lo included.
bool isLocalBroadcast(in_addr_t address)
{
    ifaddrs* list = nullptr;
    if(getifaddrs(&list) != 0)
    {
        return false;
    }
    bool found = false;
    for(const ifaddrs* i = list; i && !found; i = i->ifa_next)
    {
        if(!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask)
        {
            continue;
        }
        const in_addr_t own = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        // Networks of two addresses or one have no broadcast address.
        if(ntohl(mask) < 0xFFFFFFFEu && (own | ~mask) == address)
        {
            found = true;
        }
        // ifa_broadaddr shares its place with the peer of a point-to-point link, and holds the
        // address itself when none was given (ip addr add without brd): only another one counts.
        if((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET &&
           reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr == address && address != own)
        {
            found = true;
        }
    }
    freeifaddrs(list);
    return found;
}

const char* unlistenableKind(const sockaddr* address)
{
    if(address->sa_family == AF_INET)
    {
        const in_addr_t a = reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
        if(IN_MULTICAST(ntohl(a)))
        {
            return "a multicast address";
        }
        if(a == htonl(INADDR_BROADCAST) || isLocalBroadcast(a))
        {
            return "a broadcast address";
        }
    }
    else if(address->sa_family == AF_INET6)
    {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if(IN6_IS_ADDR_MULTICAST(&a))
        {
            return "a multicast address";
        }
    }
    return nullptr;
}

int familyOf(const std::string& address)
{
    return address.find(':') == std::string::npos ? AF_INET : AF_INET6;
}

std::string joined(const std::set<std::string>& addresses)
{
    std::string out;
    for(const auto& a : addresses)
    {
        out += (out.empty() ? "" : ", ") + a;
    }
    return out;
}

}

void requireListenable(const std::string& host)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if(getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
    {
        return;
    }
    const char* kind = nullptr;
    for(const addrinfo* a = found; a && !kind; a = a->ai_next)
    {
        kind = unlistenableKind(a->ai_addr);
    }
    freeaddrinfo(found);
    if(kind)
    {
        throw UnlistenableAddress(kind);
    }
}

std::string callingAddress(const std::string& host, const std::set<std::string>& memberAddresses)
{
    if(memberAddresses.empty())
    {
        return std::string();
    }
    const std::string numeric = canonicalAddress(host.substr(0, host.find('%')));
    if(!numeric.empty())
    {
        // An IPv6 address as written keeps its zone (fe80::1%eth0); a mapped one is called from
        // as IPv4, the family of the sockets that reach IPv4 members.
        return familyOf(numeric) == AF_INET ? numeric : host;
    }
    std::set<int> families;
    for(const auto& member : memberAddresses)
    {
        families.insert(familyOf(member));
    }
    // The addresses of one family: IPv4 first, as Ice tries a name's addresses when it connects.
    const std::set<std::string> all = addressesOf(host);
    std::set<std::string> fitting;
    for(const int family : {AF_INET, AF_INET6})
    {
        if(!fitting.empty() || !families.count(family))
        {
            continue;
        }
        for(const auto& address : all)
        {
            if(familyOf(address) == family)
            {
                fitting.insert(address);
            }
        }
    }
    if(fitting.size() == 1)
    {
        return *fitting.begin();
    }
    const std::string what = all.empty() ? "does not resolve"
                             : fitting.empty()
                                 ? "resolves to " + joined(all) + ", of another family than the members' addresses"
                                 : "resolves to " + joined(fitting);
    throw SettingsError(ErrorKind::Setting, "Ice.Default.SourceAddress",
                        "the host " + host + " of the host line " + what +
                            ": a closed group calls its members from one address; write that address in the host "
                            "line, or set it in Ice.Default.SourceAddress");
}

void requireAddressOfThisMachine(const std::string& host)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if(host.empty() || getaddrinfo(host.c_str(), "0", &hints, &found) != 0)
    {
        return;
    }
    int error = 0;
    const int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if(fd >= 0)
    {
        if(::bind(fd, found->ai_addr, found->ai_addrlen) != 0)
        {
            error = errno;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    if(error == EADDRNOTAVAIL)
    {
        throw Ice::SocketException(__FILE__, __LINE__, error);
    }
}

}
