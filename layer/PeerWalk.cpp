// Reaching the peers of local.cfg at start-up, concurrently but in file order.

#include "PeerWalk.h"

#include "AnnouncementRefusal.h"
#include "FailureText.h"
#include "LayerOutput.h"
#include "OncePerHost.h"
#include "Printable.h"

#include <Ice/Ice.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace collab
{

namespace
{

// The check of one peer, started ahead of its turn.
struct Probe
{
    mirvek::net::ContactPrxPtr proxy; // null when the proxy text does not parse
    bool done = false;
    bool isContact = false;
    std::string handshakeFailure; // why the TLS handshake failed, when it did
};

// Why a check over TLS failed in its handshake, or empty for any other failure. A peer that
// refuses this node's certificate closes the connection once TLS 1.3's handshake is over on
// this side, which shows here as a connection lost before any reply.
std::string handshakeFailureOf(std::exception_ptr failure, Transport transport)
{
    if(transport != Transport::ssl)
    {
        return std::string();
    }
    std::string reason;
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Ice::SecurityException& ex)
    {
        reason = ex.reason.empty() ? std::string("SecurityException") : ex.reason;
    }
    catch(const Ice::ConnectionLostException&)
    {
        reason = "the peer closed the connection before its first reply, as a node does that refuses this node's "
                 "certificate";
    }
    catch(...)
    {
    }
    return joinedLines(reason);
}

struct Progress
{
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t inFlight = 0;
};

std::shared_ptr<Probe> startProbe(const std::shared_ptr<Ice::Communicator>& communicator, const PeerEntry& peer,
                                  Transport transport, const std::shared_ptr<Progress>& progress)
{
    auto probe = std::make_shared<Probe>();
    try
    {
        probe->proxy = Ice::uncheckedCast<mirvek::net::ContactPrx>(
            communicator->stringToProxy(peerProxyFor(transport, peer.host, peer.port)));
    }
    catch(...)
    {
    }
    if(!probe->proxy)
    {
        probe->done = true;
        return probe;
    }
    {
        std::lock_guard<std::mutex> lock(progress->mutex);
        ++progress->inFlight;
    }
    // Ice may call back on this thread already, so no lock is held across the call.
    auto finish = [progress, probe](bool isContact, std::string handshakeFailure = std::string())
    {
        std::lock_guard<std::mutex> lock(progress->mutex);
        probe->isContact = isContact;
        probe->handshakeFailure = std::move(handshakeFailure);
        probe->done = true;
        --progress->inFlight;
        progress->changed.notify_all();
    };
    try
    {
        probe->proxy->ice_isAAsync(
            mirvek::net::ContactPrx::ice_staticId(), [finish](bool isContact) { finish(isContact); },
            [finish, transport](std::exception_ptr failure) { finish(false, handshakeFailureOf(failure, transport)); });
    }
    catch(...)
    {
        finish(false);
    }
    return probe;
}

// The turn of one peer whose check has ended. A failed handshake or a refused announcement is
// reported once per peer address of the walk.
void takeTurn(const PeerEntry& peer, const Probe& probe, const mirvek::net::ContactPrxPtr& own, bool closedGroup,
              const std::function<void(const PeerEntry&, const mirvek::net::ContactPrxPtr&)>& append,
              LayerOutput& streams, OncePerHost& reported)
{
    bool refused = false;
    std::string refusal;
    if(probe.isContact)
    {
        try
        {
            probe.proxy->announce(own);
            append(peer, probe.proxy);
            return;
        }
        catch(const Ice::UnknownException& ex)
        {
            refused = refusalReasonOf(ex, refusal);
        }
        catch(...)
        {
        }
    }
    streams.queue("failed to connect to host " + peer.host + ":" + std::to_string(peer.port) + "\n");
    streams.queue("This is the server.\n");
    const std::string where = peer.host + ":" + std::to_string(peer.port);
    if(!probe.handshakeFailure.empty() && reported.first(where))
    {
        streams.report("collab-node: the TLS handshake with peer " + printable(where) + " failed (" +
                       printable(probe.handshakeFailure) +
                       "): check that both nodes have certificates signed by the authority of IceSSL.CAs\n");
    }
    if(refused && reported.first(where))
    {
        streams.report(refusedByPeerReport(where, refusal, closedGroup));
    }
}

}

void reachPeers(const std::shared_ptr<Ice::Communicator>& communicator, const mirvek::net::ContactPrxPtr& own,
                const std::vector<PeerEntry>& peers, int ownId, Transport transport, bool closedGroup,
                const std::function<void(const PeerEntry&, const mirvek::net::ContactPrxPtr&)>& append,
                LayerOutput& streams, PeerWalkLimits limits)
{
    const std::size_t inFlightBound = limits.inFlight > 0 ? limits.inFlight : 1;
    const std::size_t aheadBound = limits.ahead > 0 ? limits.ahead : 1;
    const auto nextPeer = [&](std::size_t i)
    {
        while(i < peers.size() && peers[i].id == ownId)
        {
            ++i;
        }
        return i;
    };

    OncePerHost peersReported;
    auto progress = std::make_shared<Progress>();
    std::deque<std::shared_ptr<Probe>> window; // the probes of the peers from the turn on
    std::size_t turn = nextPeer(0);
    std::size_t next = turn; // the next peer to probe
    bool turnPrinted = false;
    const auto roomForProbe = [&]
    { return next < peers.size() && window.size() < aheadBound && progress->inFlight < inFlightBound; };

    while(turn < peers.size())
    {
        for(;;)
        {
            {
                std::lock_guard<std::mutex> lock(progress->mutex);
                if(!roomForProbe())
                {
                    break;
                }
            }
            window.push_back(startProbe(communicator, peers[next], transport, progress));
            next = nextPeer(next + 1);
        }
        if(!turnPrinted)
        {
            streams.queue(contactProxyText(transport, peers[turn].host, peers[turn].port));
            turnPrinted = true;
        }
        const auto probe = window.front();
        {
            std::unique_lock<std::mutex> lock(progress->mutex);
            progress->changed.wait(lock, [&] { return probe->done || roomForProbe(); });
            if(!probe->done)
            {
                continue;
            }
        }
        takeTurn(peers[turn], *probe, own, closedGroup, append, streams, peersReported);
        window.pop_front();
        turn = nextPeer(turn + 1);
        turnPrinted = false;
    }
}

}
