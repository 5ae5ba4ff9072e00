// The size of a call's request as Ice encodes it.

#include "MessageSize.h"

#include "AnnouncedProxy.h"

#include <algorithm>

namespace collab
{

namespace
{

constexpr std::size_t messageHeaderBytes = 14;
constexpr std::size_t requestIdBytes = 4;
constexpr std::size_t modeBytes = 1;
constexpr std::size_t encapsulationHeaderBytes = 4 + 2; // its size and its encoding

constexpr std::size_t stringBytes(std::size_t bytes)
{
    return compactSizeBytes(bytes) + bytes;
}

std::size_t contextBytes(const Ice::Context& context)
{
    std::size_t bytes = compactSizeBytes(context.size());
    for(const auto& entry : context)
    {
        bytes += stringBytes(entry.first.size()) + stringBytes(entry.second.size());
    }
    return bytes;
}

// How much larger than a request to a contact that start-up reaches (identity "contact", no
// facet) a request to any contact can be: an announced contact's identity and facet come from
// its proxy's text, which the servant bounds, and 64 bytes more cover the longer counts of
// those strings. No proxy of the list carries a context, and nothing puts entries into an
// implicit context.
constexpr std::size_t headroomBytes = AnnouncedProxyBounds::maxProxyTextBytes + 64;

}

std::size_t requestBytes(const mirvek::net::ContactPrxPtr& proxy, const std::string& operation, std::size_t paramsBytes)
{
    const Ice::Identity identity = proxy->ice_getIdentity();
    const std::string facet = proxy->ice_getFacet();
    // Ice sends the communicator's implicit context with the proxy's entries over it.
    Ice::Context context;
    if(const auto implicit = proxy->ice_getCommunicator()->getImplicitContext())
    {
        context = implicit->getContext();
    }
    for(const auto& entry : proxy->ice_getContext())
    {
        context[entry.first] = entry.second;
    }
    // The facet is a sequence of at most one string.
    const std::size_t facetBytes =
        facet.empty() ? compactSizeBytes(0) : compactSizeBytes(1) + stringBytes(facet.size());
    return messageHeaderBytes + requestIdBytes + stringBytes(identity.name.size()) +
           stringBytes(identity.category.size()) + facetBytes + stringBytes(operation.size()) + modeBytes +
           contextBytes(context) + encapsulationHeaderBytes + paramsBytes;
}

std::size_t largestRequestBytes(const ContactList& contacts, const std::string& operation, std::size_t paramsBytes,
                                std::size_t limit)
{
    const std::size_t plain = messageHeaderBytes + requestIdBytes + stringBytes(sizeof("contact") - 1) +
                              stringBytes(0) + compactSizeBytes(0) + stringBytes(operation.size()) + modeBytes +
                              compactSizeBytes(0) + encapsulationHeaderBytes + paramsBytes;
    if(plain + headroomBytes <= limit)
    {
        return plain;
    }
    std::size_t largest = plain;
    for(const auto& stream : contacts.streams())
    {
        if(stream->proxy())
        {
            largest = std::max(largest, requestBytes(stream->proxy(), operation, paramsBytes));
        }
    }
    return largest;
}

std::size_t messageSizeMaxBytes(Ice::Properties& properties)
{
    constexpr std::size_t largestMessage = 0x7fffffff;
    const int kilobytes = properties.getPropertyAsIntWithDefault("Ice.MessageSizeMax", 1024);
    if(kilobytes < 1 || static_cast<std::size_t>(kilobytes) > largestMessage / 1024)
    {
        return largestMessage;
    }
    return static_cast<std::size_t>(kilobytes) * 1024;
}

}
