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

// The address of the host that sent the current request, for the node's reports.
std::string callerHost(const Ice::Current& current);

}
