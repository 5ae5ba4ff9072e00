// The contacts that every send walks, appended to by start-up and announcements.

#include "ContactList.h"

#include "DestinationKey.h"
#include "NodeTimeout.h"
#include "Printable.h"

#include <Ice/Ice.h>

namespace collab
{

namespace
{

// The proxy that a contact's calls go through: twoway, as every call of the node is, so that
// each call ends with a reply or a failure whatever mode the proxy was announced in; and with
// the node's own endpoint timeout, as its proxies from local.cfg have (see withNodeTimeout).
mirvek::net::ContactPrxPtr streamProxy(const mirvek::net::ContactPrxPtr& proxy)
{
    return withNodeTimeout(proxy->ice_isTwoway() ? proxy : proxy->ice_twoway());
}

// What decides a twoway call's outcome: the proxy without the datagram endpoints that such a
// call never uses, and without the endpoint timeouts, which the node's own call bound
// overrides. Start-up's proxy for a peer and the proxy that peer announces (which also lists
// its UDP endpoint) then name the same contact; a secure proxy, another facet, encoding or
// compression does not.
std::string streamKey(const mirvek::net::ContactPrxPtr& twoway)
{
    Ice::EndpointSeq streamEndpoints;
    for(const auto& endpoint : twoway->ice_getEndpoints())
    {
        if(!endpoint->getInfo()->datagram())
        {
            streamEndpoints.push_back(endpoint);
        }
    }
    return twoway->ice_endpoints(streamEndpoints)->ice_timeout(-1)->ice_toString();
}

// How reports name a contact: its identity and TCP endpoints, in the form of the node's own
// proxy lines; anything less plain is named by its whole proxy text.
std::string displayName(const mirvek::net::ContactPrxPtr& twoway, const std::string& key)
{
    std::string name = Ice::identityToString(twoway->ice_getIdentity());
    // A TLS contact is named by its ssl endpoints as a plain one by its tcp endpoints, as the
    // metrics tool names both.
    bool anyTcp = false;
    for(const auto& endpoint : twoway->ice_getEndpoints())
    {
        for(auto info = endpoint->getInfo(); info; info = info->underlying)
        {
            if(auto ip = std::dynamic_pointer_cast<Ice::TCPEndpointInfo>(info))
            {
                name += std::string(endpoint->getInfo()->secure() ? ":ssl" : ":tcp") + " -h " + ip->host + " -p " +
                        std::to_string(ip->port);
                anyTcp = true;
                break;
            }
        }
    }
    const bool plain = anyTcp && twoway->ice_getFacet().empty() && !twoway->ice_isSecure() &&
                       twoway->ice_getEncodingVersion() == Ice::Encoding_1_0 && !twoway->ice_getCompress();
    return printable(plain ? name : key);
}

}

ContactList::ContactList(ReportSink reports, TroubleObserver observer)
    : _ends(std::make_shared<CallEnds>(std::move(reports), std::move(observer)))
{
}

std::shared_ptr<ContactStream> ContactList::append(const mirvek::net::ContactPrxPtr& proxy)
{
    return append(proxy, false);
}

bool ContactList::appendNewContact(const mirvek::net::ContactPrxPtr& proxy)
{
    return append(proxy, true) != nullptr;
}

std::shared_ptr<ContactStream> ContactList::streamOf(const mirvek::net::ContactPrxPtr& proxy) const
{
    if(!proxy)
    {
        return nullptr;
    }
    const std::string key = streamKey(streamProxy(proxy));
    std::lock_guard<std::mutex> lock(_mutex);
    const auto found = _streams.find(key);
    return found == _streams.end() ? nullptr : found->second;
}

std::shared_ptr<ContactStream> ContactList::append(const mirvek::net::ContactPrxPtr& proxy, bool onlyNew)
{
    if(!proxy)
    {
        return nullptr;
    }
    // Made outside the lock: it is the only costly part of an append.
    auto twoway = streamProxy(proxy);
    const std::string key = streamKey(twoway);
    const auto destinations = destinationKeys(twoway);
    std::lock_guard<std::mutex> lock(_mutex);
    auto& stream = _streams[key];
    if(stream && onlyNew)
    {
        return nullptr;
    }
    if(!stream)
    {
        stream = std::make_shared<ContactStream>(displayName(twoway, key), twoway, callsAt(destinations), _ends);
    }
    stream->addEntry();
    _entries.push_back({proxy, stream});
    return stream;
}

std::shared_ptr<DestinationCalls> ContactList::callsAt(const std::vector<std::string>& destinations)
{
    const auto at = [this](const std::string& destination)
    {
        auto& calls = _destinations[destination];
        if(!calls)
        {
            calls = std::make_shared<DestinationCalls>(ContactStream::maxCallsPerContact,
                                                       ContactStream::maxCallsUnanswered);
        }
        return calls;
    };
    if(destinations.size() <= 1)
    {
        // A proxy without a stream endpoint shares the bound of all such proxies: their calls fail at once.
        return at(destinations.empty() ? std::string() : destinations.front());
    }
    std::vector<std::shared_ptr<DestinationCalls>> parts;
    parts.reserve(destinations.size());
    for(const auto& destination : destinations)
    {
        parts.push_back(at(destination));
    }
    return std::make_shared<DestinationCalls>(std::move(parts));
}

std::vector<ContactEntry> ContactList::snapshot() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries;
}

std::vector<ContactStream*> ContactList::walk() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<ContactStream*> result;
    result.reserve(_entries.size());
    for(const auto& entry : _entries)
    {
        result.push_back(entry.stream.get());
    }
    return result;
}

std::vector<std::shared_ptr<ContactStream>> ContactList::streams() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::shared_ptr<ContactStream>> result;
    result.reserve(_streams.size());
    for(const auto& keyed : _streams)
    {
        result.push_back(keyed.second);
    }
    return result;
}

std::size_t ContactList::size() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

}
