// Bounds on an announced proxy and how the node takes it in.

#pragma once

#include <ICELayer.h>

#include <cstddef>
#include <string>

namespace collab
{

// Bounds on an announced proxy, far above the two endpoints and the short identity that a
// node announces: a proxy beyond them would cost the node memory with every entry, or worse.
struct AnnouncedProxyBounds
{
    static constexpr std::size_t maxEndpoints = 16;
    static constexpr std::size_t maxTextBytes = 1024; // identity, facet, adapter id, each host
};

// Why an announced proxy is refused, or an empty text when it is within the bounds.
std::string refusalOf(const mirvek::net::ContactPrxPtr& proxy);

// The announced proxy made again from its text by the node's communicator when a source address
// is set (Ice.Default.SourceAddress: a closed group calls from its own host), so that it applies
// to this proxy's endpoints as to those of the proxies made from local.cfg: an endpoint read
// from a request carries only what was marshaled. Otherwise the proxy itself.
mirvek::net::ContactPrxPtr withNodeDefaults(const mirvek::net::ContactPrxPtr& proxy,
                                            const std::shared_ptr<Ice::Communicator>& communicator);

// The address of the host that sent the current request, for the node's reports.
std::string callerHost(const Ice::Current& current);

}
