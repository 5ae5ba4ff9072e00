// The ids of the configured peers by where their calls go, to name the members behind contacts.

#pragma once

#include "PeerEntry.h"
#include "Transport.h"

#include <ICELayer.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace collab
{

// The id of each configured peer by the destinations (destinationKeys) of its contact proxy, so
// that a proxy a peer announces finds its id however it spells the peer's host and port.
class MemberIds
{
public:
    MemberIds(const std::shared_ptr<Ice::Communicator>& communicator, const std::vector<PeerEntry>& peers,
              Transport transport);

    // The id of the configured peer whose address and port the proxy's calls go to; -1 for none,
    // or for destinations that local.cfg gives to different ids.
    int idOf(const mirvek::net::ContactPrxPtr& proxy) const;

private:
    std::map<std::string, int> _ids; // -1 for a destination of several ids
};

}
