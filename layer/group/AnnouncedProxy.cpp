// Bounds on an announced proxy and how the node takes it in.

#include "AnnouncedProxy.h"

#include <Ice/Ice.h>

namespace collab
{

namespace
{

std::string tooLong(const char* what, std::size_t bytes)
{
    return std::string(what) + " of " + std::to_string(bytes) + " bytes (at most " +
           std::to_string(AnnouncedProxyBounds::maxTextBytes) + ")";
}

}

std::string refusalOf(const mirvek::net::ContactPrxPtr& proxy)
{
    const auto endpoints = proxy->ice_getEndpoints();
    if(endpoints.size() > AnnouncedProxyBounds::maxEndpoints)
    {
        return std::to_string(endpoints.size()) + " endpoints (at most " +
               std::to_string(AnnouncedProxyBounds::maxEndpoints) + ")";
    }
    const auto identity = proxy->ice_getIdentity();
    const auto identityBytes = identity.name.size() + identity.category.size();
    if(identityBytes > AnnouncedProxyBounds::maxTextBytes)
    {
        return tooLong("an identity", identityBytes);
    }
    if(proxy->ice_getFacet().size() > AnnouncedProxyBounds::maxTextBytes)
    {
        return tooLong("a facet", proxy->ice_getFacet().size());
    }
    if(proxy->ice_getAdapterId().size() > AnnouncedProxyBounds::maxTextBytes)
    {
        return tooLong("an adapter id", proxy->ice_getAdapterId().size());
    }
    for(const auto& endpoint : endpoints)
    {
        // An ssl endpoint's host lies in the information underneath.
        for(auto info = endpoint->getInfo(); info; info = info->underlying)
        {
            auto ip = std::dynamic_pointer_cast<Ice::IPEndpointInfo>(info);
            if(ip && ip->host.size() > AnnouncedProxyBounds::maxTextBytes)
            {
                return tooLong("a host", ip->host.size());
            }
        }
    }
    return std::string();
}

mirvek::net::ContactPrxPtr withNodeDefaults(const mirvek::net::ContactPrxPtr& proxy,
                                            const std::shared_ptr<Ice::Communicator>& communicator)
{
    if(!communicator || communicator->getProperties()->getProperty("Ice.Default.SourceAddress").empty())
    {
        return proxy;
    }
    return Ice::uncheckedCast<mirvek::net::ContactPrx>(communicator->stringToProxy(proxy->ice_toString()));
}

std::string callerHost(const Ice::Current& current)
{
    if(!current.con)
    {
        return "this process";
    }
    for(auto info = current.con->getInfo(); info; info = info->underlying)
    {
        if(auto ip = std::dynamic_pointer_cast<Ice::IPConnectionInfo>(info))
        {
            return ip->remoteAddress;
        }
    }
    return "an unknown host";
}

}
