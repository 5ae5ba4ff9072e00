// The ids of the configured peers by where their calls go, to name the members behind contacts.

#include "MemberIds.h"

#include "DestinationKey.h"

#include <Ice/Ice.h>

namespace collab
{

MemberIds::MemberIds(const std::shared_ptr<Ice::Communicator>& communicator, const std::vector<PeerEntry>& peers,
                     Transport transport)
{
    for(const auto& peer : peers)
    {
        mirvek::net::ContactPrxPtr proxy;
        try
        {
            proxy = Ice::uncheckedCast<mirvek::net::ContactPrx>(
                communicator->stringToProxy(peerProxyFor(transport, peer.host, peer.port)));
        }
        catch(const Ice::Exception&)
        {
            // A peer whose line makes no proxy is never a contact: the walk reports it.
        }
        if(!proxy)
        {
            continue;
        }
        for(const auto& destination : destinationKeys(proxy))
        {
            const auto placed = _ids.emplace(destination, peer.id);
            if(!placed.second && placed.first->second != peer.id)
            {
                placed.first->second = -1;
            }
        }
    }
}

int MemberIds::idOf(const mirvek::net::ContactPrxPtr& proxy) const
{
    if(!proxy)
    {
        return -1;
    }
    int id = -1;
    for(const auto& destination : destinationKeys(proxy->ice_twoway()))
    {
        const auto found = _ids.find(destination);
        if(found == _ids.end())
        {
            continue;
        }
        if(found->second < 0 || (id >= 0 && id != found->second))
        {
            return -1;
        }
        id = found->second;
    }
    return id;
}

}
