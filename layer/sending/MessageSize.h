// The size of a call's request as Ice encodes it, so that a value no receiver takes is refused
// before it is sent.

#pragma once

#include "ContactList.h"

#include <ICELayer.h>
#include <Ice/Ice.h>

#include <cstddef>
#include <string>

namespace collab
{

// The bytes Ice writes for a count (of a sequence, or of a string's bytes): one below 255, else five.
constexpr std::size_t compactSizeBytes(std::size_t count)
{
    return count < 255 ? 1 : 5;
}

// The parameters of a call that carries a value: the value, its tag and the sender's id.
constexpr std::size_t matrixParamsBytes(std::size_t values)
{
    return compactSizeBytes(values) + 8 * values + 4 + 4;
}
constexpr std::size_t stringParamsBytes(std::size_t bytes)
{
    return compactSizeBytes(bytes) + bytes + 4 + 4;
}

// The whole request message of a twoway call of `operation` on the proxy: the message header,
// the request id, the identity, the facet, the operation, its mode, the context (the proxy's and
// the communicator's implicit one) and the encapsulation of the parameters.
std::size_t requestBytes(const mirvek::net::ContactPrxPtr& proxy, const std::string& operation,
                         std::size_t paramsBytes);

// The largest request that a send of the parameters makes to any contact of the list, or to
// a contact as start-up reaches it when the list has none; the list's proxies are looked at
// only when the request comes within reach of `limit`.
std::size_t largestRequestBytes(const ContactList& contacts, const std::string& operation, std::size_t paramsBytes,
                                std::size_t limit);

// The largest message that Ice takes in, in bytes, as it reads Ice.MessageSizeMax (in KB,
// 1024 by default; below 1 or beyond what a message can hold: no bound but the largest
// message there is).
std::size_t messageSizeMaxBytes(Ice::Properties& properties);

}
