// Bounds on an announced proxy and how the node takes it in.

#pragma once

#include "Transport.h"

#include <ICELayer.h>

#include <cstddef>
#include <string>

namespace collab
{

// Bounds on an announced proxy, far above the two endpoints and the short identity that a
// node announces: a proxy beyond them would cost the node memory with every entry, or worse.
// The whole text bounds what an entry keeps of it (the list keeps the proxy and copies of its
// text), whatever its parts.
struct AnnouncedProxyBounds
{
    static constexpr std::size_t maxEndpoints = 8;
    static constexpr std::size_t maxTextBytes = 1024;      // identity, facet, adapter id, each host
    static constexpr std::size_t maxProxyTextBytes = 1024; // the proxy's text as Ice writes it
};

// Why an announced proxy is refused, or an empty text when the node takes it: every endpoint
// must be of a kind the group calls (tcp, with udp beside it, for a plain group; ssl for a TLS
// group), and the proxy within the bounds.
std::string refusalOf(const mirvek::net::ContactPrxPtr& proxy, Transport transport);

// The announced proxy with the node's endpoint timeout (Ice.Default.Timeout), as its contact
// is called; made again from its text by the node's communicator when a source address is set
// (Ice.Default.SourceAddress: a closed group calls from its own host), so that it applies to
// this proxy's endpoints as to those of the proxies made from local.cfg: an endpoint read from
// a request carries only what was marshaled. Null when its text does not read back (what
// refusalOf takes always does).
mirvek::net::ContactPrxPtr withNodeDefaults(const mirvek::net::ContactPrxPtr& proxy,
                                            const std::shared_ptr<Ice::Communicator>& communicator);

// The address of the host that sent the current request, for the node's reports.
std::string callerHost(const Ice::Current& current);

}
