// The endpoint timeout that every contact is called with.

#include "NodeTimeout.h"

#include <Ice/Ice.h>

#include <algorithm>

namespace collab
{

// Compares every endpoint's timeout with the communicator's configured one, 60000 when unset, and
// has Ice make a changed proxy only when one differs.
mirvek::net::ContactPrxPtr withNodeTimeout(const mirvek::net::ContactPrxPtr& proxy)
{
    const int timeout =
        proxy->ice_getCommunicator()->getProperties()->getPropertyAsIntWithDefault("Ice.Default.Timeout", 60000);
    const auto endpoints = proxy->ice_getEndpoints();
    const bool already = std::all_of(endpoints.begin(), endpoints.end(),
                                     [timeout](const auto& endpoint)
                                     {
                                         const auto info = endpoint->getInfo();
                                         // A datagram endpoint never counts as a difference, since
                                         // calls over it have no timeout; otherwise a proxy with
                                         // udp could be made again every time.
                                         return info->datagram() || info->timeout == timeout;
                                     });
    return already ? proxy : proxy->ice_timeout(timeout);
}

}
