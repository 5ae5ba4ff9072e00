// Bounds on an announced proxy and how the node takes it in.

#include "AnnouncedProxy.h"

#include "NodeTimeout.h"

#include <Ice/Ice.h>

namespace collab
{

namespace
{

std::string tooLong(const char* what, std::size_t bytes, std::size_t most)
{
    return std::string(what) + " of " + std::to_string(bytes) + " bytes (at most " + std::to_string(most) + ")";
}

// "a tcp endpoint", "an ssl endpoint", ..., or null for a type without a transport in Ice.
const char* kindName(short type)
{
    switch(type)
    {
    case Ice::TCPEndpointType:
        return "a tcp endpoint";
    case Ice::SSLEndpointType:
        return "an ssl endpoint";
    case Ice::UDPEndpointType:
        return "a udp endpoint";
    case Ice::WSEndpointType:
        return "a ws endpoint";
    case Ice::WSSEndpointType:
        return "a wss endpoint";
    case Ice::BTEndpointType:
        return "a bt endpoint";
    case Ice::BTSEndpointType:
        return "a bts endpoint";
    default:
        return nullptr;
    }
}

// An endpoint the node calls in the group's transport. An opaque one (a kind this process
// has no transport for, or bytes it cannot read) is never called, whatever type it claims.
bool callable(const Ice::EndpointInfoPtr& info, Transport transport)
{
    if(std::dynamic_pointer_cast<Ice::OpaqueEndpointInfo>(info))
    {
        return false;
    }
    switch(info->type())
    {
    case Ice::TCPEndpointType:
    case Ice::UDPEndpointType:
        return transport == Transport::tcp;
    case Ice::SSLEndpointType:
        return transport == Transport::ssl;
    default:
        return false;
    }
}

// The kind of an endpoint as a refusal names it, from its type alone: the text of an opaque
// or ws endpoint may be as large as the request that carried it.
std::string kindOf(const Ice::EndpointInfoPtr& info)
{
    const std::string type = std::to_string(info->type());
    if(std::dynamic_pointer_cast<Ice::OpaqueEndpointInfo>(info))
    {
        return "an opaque endpoint of type " + type;
    }
    const char* name = kindName(info->type());
    return name ? std::string(name) : "an endpoint of type " + type;
}

std::string wrongKind(const Ice::EndpointInfoPtr& info, Transport transport)
{
    return kindOf(info) + (transport == Transport::ssl ? " (the group speaks TLS: ssl endpoints only)"
                                                       : " (the group calls tcp and udp endpoints only)");
}

}

std::string refusalOf(const mirvek::net::ContactPrxPtr& proxy, Transport transport)
{
    const auto endpoints = proxy->ice_getEndpoints();
    if(endpoints.size() > AnnouncedProxyBounds::maxEndpoints)
    {
        return std::to_string(endpoints.size()) + " endpoints (at most " +
               std::to_string(AnnouncedProxyBounds::maxEndpoints) + ")";
    }
    for(const auto& endpoint : endpoints)
    {
        const auto info = endpoint->getInfo();
        if(!callable(info, transport))
        {
            return wrongKind(info, transport);
        }
    }
    const auto identity = proxy->ice_getIdentity();
    const auto identityBytes = identity.name.size() + identity.category.size();
    if(identityBytes > AnnouncedProxyBounds::maxTextBytes)
    {
        return tooLong("an identity", identityBytes, AnnouncedProxyBounds::maxTextBytes);
    }
    if(proxy->ice_getFacet().size() > AnnouncedProxyBounds::maxTextBytes)
    {
        return tooLong("a facet", proxy->ice_getFacet().size(), AnnouncedProxyBounds::maxTextBytes);
    }
    if(proxy->ice_getAdapterId().size() > AnnouncedProxyBounds::maxTextBytes)
    {
        return tooLong("an adapter id", proxy->ice_getAdapterId().size(), AnnouncedProxyBounds::maxTextBytes);
    }
    for(const auto& endpoint : endpoints)
    {
        // An ssl endpoint's host lies in the information underneath.
        for(auto info = endpoint->getInfo(); info; info = info->underlying)
        {
            auto ip = std::dynamic_pointer_cast<Ice::IPEndpointInfo>(info);
            if(ip && ip->host.size() > AnnouncedProxyBounds::maxTextBytes)
            {
                return tooLong("a host", ip->host.size(), AnnouncedProxyBounds::maxTextBytes);
            }
            // The wire carries a port as 32 bits; the socket takes its low 16, so 65536 + P
            // (or a negative number) would be another spelling of P.
            if(ip && (ip->port < 1 || ip->port > 65535))
            {
                return "a port of " + std::to_string(ip->port) + " (a port is 1 to 65535)";
            }
        }
    }
    // Bounded by the parts above, so that writing it costs little.
    const auto textBytes = proxy->ice_toString().size();
    if(textBytes > AnnouncedProxyBounds::maxProxyTextBytes)
    {
        return tooLong("a text", textBytes, AnnouncedProxyBounds::maxProxyTextBytes);
    }
    return std::string();
}

mirvek::net::ContactPrxPtr withNodeDefaults(const mirvek::net::ContactPrxPtr& proxy,
                                            const std::shared_ptr<Ice::Communicator>& communicator)
{
    // With the timeout its contact's stream calls with, the entry and the stream share one proxy.
    if(!communicator || communicator->getProperties()->getProperty("Ice.Default.SourceAddress").empty())
    {
        return withNodeTimeout(proxy);
    }
    try
    {
        return withNodeTimeout(
            Ice::uncheckedCast<mirvek::net::ContactPrx>(communicator->stringToProxy(proxy->ice_toString())));
    }
    catch(const Ice::ProxyParseException&)
    {
    }
    catch(const Ice::EndpointParseException&)
    {
    }
    return nullptr;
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
