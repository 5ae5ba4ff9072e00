// Where a proxy's calls go: the transport, address and port that Ice connects to.

#pragma once

#include <ICELayer.h>

#include <string>
#include <vector>

namespace collab
{

// One spelling of a host as Ice would connect to it, without a lookup in DNS: a numeric address
// in every form the system's parser reads (127.0.0.01, 0x7f.0.0.1, 2130706433, 127.1) as its
// plain text, an IPv4 address mapped into IPv6 in its IPv4 form, an IPv6 address in its short
// form without a scope id (::1%1 is ::1); localhost and an empty host (Ice's loopback) as 127.0.0.1; any other name in
// lower case without a final dot.
std::string canonicalHost(const std::string& host);

// The destinations of a twoway proxy's calls, whatever the identity, facet, mode, timeouts or
// spelling of its hosts: the transport, canonical host and port of each endpoint its calls may
// use (not datagrams, and only secure ones for a secure proxy), sorted, each once.
std::vector<std::string> destinationKeys(const mirvek::net::ContactPrxPtr& twoway);

}
