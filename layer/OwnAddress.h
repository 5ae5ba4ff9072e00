#pragma once

#include <stdexcept>
#include <string>

namespace collab
{

// An own host that no node can be reached at: a multicast or broadcast address. The kernel
// lets a TCP socket bind to one, but no peer can ever connect to it.
class UnlistenableAddress : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Throws UnlistenableAddress when host is a numeric multicast address, the IPv4 broadcast
// address, or the broadcast address of one of this machine's IPv4 networks. Host names are
// left to Ice.
void requireListenable(const std::string& host);

}
