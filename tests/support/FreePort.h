// A port that tests may listen on later: free for TCP and UDP on a numeric host right now, and taken
// below the kernel's range for outgoing connections (32768 and up), so that no connection made by
// a test running beside this one takes it in the meantime, as a port the kernel picked could be.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace testsupport
{

inline bool bindsOn(int family, int type, const sockaddr* address, socklen_t size)
{
    const int fd = ::socket(family, type, 0);
    if(fd < 0)
    {
        return false;
    }
    const bool bound = ::bind(fd, address, size) == 0;
    ::close(fd);
    return bound;
}

inline int freePort(const std::string& host = "127.0.0.1")
{
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const bool isV6 = host.find(':') != std::string::npos;
    if(isV6 ? ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1
            : ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1)
    {
        throw std::invalid_argument("not a numeric address: " + host);
    }
    v4.sin_family = AF_INET;
    v6.sin6_family = AF_INET6;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> range(20000, 32000);
    for(int attempt = 0; attempt < 500; ++attempt)
    {
        const auto port = htons(static_cast<uint16_t>(range(random)));
        v4.sin_port = port;
        v6.sin6_port = port;
        const auto* address = isV6 ? reinterpret_cast<const sockaddr*>(&v6) : reinterpret_cast<const sockaddr*>(&v4);
        const auto size = static_cast<socklen_t>(isV6 ? sizeof v6 : sizeof v4);
        const int family = isV6 ? AF_INET6 : AF_INET;
        if(bindsOn(family, SOCK_STREAM, address, size) && bindsOn(family, SOCK_DGRAM, address, size))
        {
            return ntohs(port);
        }
    }
    throw std::runtime_error("no free port found on " + host);
}

}
