#include "ContactList.h"

#include <Ice/Ice.h>

namespace collab
{

namespace
{

// What a contact is known by: its identity and TCP endpoints, in the form of the node's own
// proxy lines. The proxy that start-up builds for a peer and the one that peer announces
// (which also lists its UDP endpoint) then name the same contact.
std::string contactKey(const mirvek::net::ContactPrxPtr& proxy)
{
    if(!proxy)
    {
        return std::string();
    }
    std::string key = Ice::identityToString(proxy->ice_getIdentity());
    bool anyTcp = false;
    for(const auto& endpoint : proxy->ice_getEndpoints())
    {
        auto info = std::dynamic_pointer_cast<Ice::TCPEndpointInfo>(endpoint->getInfo());
        if(info)
        {
            key += ":tcp -h " + info->host + " -p " + std::to_string(info->port);
            anyTcp = true;
        }
    }
    return anyTcp && proxy->ice_getFacet().empty() ? key : proxy->ice_toString();
}

}

void ContactList::append(const mirvek::net::ContactPrxPtr& proxy)
{
    // Made outside the lock: it is the only costly part of an append.
    const std::string key = contactKey(proxy);
    std::lock_guard<std::mutex> lock(_mutex);
    auto& health = _healthByProxy[key];
    if(!health)
    {
        health = std::make_shared<ContactHealth>(key);
    }
    _entries.push_back({proxy, health});
}

std::vector<ContactEntry> ContactList::snapshot() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries;
}

std::size_t ContactList::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

}
