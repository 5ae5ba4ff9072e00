// Checks of the node's own address, and the address a closed group's node calls from.

#pragma once

#include <set>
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

// The address a closed group's node makes its outgoing connections from, so that the members
// (given by memberAddresses, in canonicalAddress form) see it call from its own host: the host
// itself when it is numeric, in its IPv4 form when it is an IPv4 address mapped into IPv6; a
// name is resolved here, once, to its one address of the members' families. Empty when there
// are no members to call. Throws SettingsError when the host gives no such address, or more
// than one.
std::string callingAddress(const std::string& host, const std::set<std::string>& memberAddresses);

// Throws Ice::SocketException, with the errno of the bind, when no socket can be bound to the
// numeric host (on a port the system picks): an address of no interface of this machine, as a
// start would find when it listens there. Names and other hosts are left to the start.
void requireAddressOfThisMachine(const std::string& host);

}
