// Reaching the peers of local.cfg at start-up, concurrently but in file order.

#pragma once

#include "PeerEntry.h"
#include "Transport.h"

#include <ICELayer.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace collab
{

class LayerOutput;

struct PeerWalkLimits
{
    std::size_t inFlight = 32; // peers being reached at the same time
    std::size_t ahead = 1024;  // peers reached or being reached whose turn has not come yet
};

// Reaches every peer whose id is not ownId: checks it is a contact, announces own to it and
// appends it, or prints its two failure lines. The checks run concurrently, within the
// limits, while the turns are taken in file order: each peer's proxy text is printed when
// every line of the peers before it is out, its announcement is made and it is appended in
// its turn. So the output and the contact list are those of reaching the peers one at a
// time, a peer that is this node or is listed twice included, and a peer that does not answer
// holds up only the turns after it, for one call bound at most, while the others are checked.
// Its lines are queued for standard output (LayerOutput::queue), so that a stream that is
// full holds up neither the announcements nor the sends after the walk. A peer whose TLS
// handshake fails, or that refuses the announcement, is reported on standard error once, with
// what to change (closedGroup: whether this node runs a closed group). Append is handed the
// peer's line and its proxy.
void reachPeers(const std::shared_ptr<Ice::Communicator>& communicator, const mirvek::net::ContactPrxPtr& own,
                const std::vector<PeerEntry>& peers, int ownId, Transport transport, bool closedGroup,
                const std::function<void(const PeerEntry&, const mirvek::net::ContactPrxPtr&)>& append,
                LayerOutput& streams, PeerWalkLimits limits = {});

}
