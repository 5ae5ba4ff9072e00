// The proxy copies for calls queued behind others on a contact's connection.

#include "QueuedProxies.h"

#include <algorithm>

namespace collab
{

QueuedProxies::QueuedProxies(mirvek::net::ContactPrxPtr proxy) : _proxy(std::move(proxy)) {}

mirvek::net::ContactPrxPtr QueuedProxies::proxyFor(std::size_t ahead)
{
    const int bound = _proxy ? _proxy->ice_getInvocationTimeout() : -1;
    if(ahead == 0 || bound <= 0)
    {
        return _proxy;
    }
    auto connection = _proxy->ice_getCachedConnection();
    const auto extra = ContactStream::extraWaitFor(ahead);
    const auto step = static_cast<std::size_t>(
        std::find(ContactStream::extraWaitSteps.begin(), ContactStream::extraWaitSteps.end(), extra) -
        ContactStream::extraWaitSteps.begin());
    std::array<mirvek::net::ContactPrxPtr, ContactStream::extraWaitSteps.size()> fresh;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if(connection != _queuedOn)
        {
            // Copies made for another connection would have to find this one first.
            _queuedOn = std::move(connection);
            _queuedOnSeen = false;
            _queuedProxies.fill(QueuedProxy());
        }
        if(!_queuedOn || !_queuedOnSeen)
        {
            // Still connecting, every call waits in order for the connection; and a connection just
            // made may still be taking the calls queued for it, which a call through a copy would
            // overtake, so the first call to see it goes through the stream's proxy too.
            _queuedOnSeen = _queuedOn != nullptr;
            return _proxy;
        }
        const auto& queued = _queuedProxies[step];
        if(queued.proxy)
        {
            return queued.ready ? queued.proxy : _proxy;
        }
        // The first call queued on this connection makes a copy for every step at once, so that
        // each is ready before a contact that slows down first queues calls that deep. The copies
        // keep the stream's endpoints (a proxy fixed to the connection would not), so Ice's
        // metrics count their calls under the contact's proxy.
        for(std::size_t i = 0; i < fresh.size(); ++i)
        {
            _queuedProxies[i].proxy =
                _proxy->ice_invocationTimeout(bound + static_cast<int>(ContactStream::extraWaitSteps[i].count()));
            fresh[i] = _queuedProxies[i].proxy;
        }
        connection = _queuedOn;
    }
    // A copy finds its connection asynchronously, and a call made through it meanwhile could
    // overtake the calls ahead of it, so it is used only once it holds the stream's connection.
    std::weak_ptr<QueuedProxies> self = shared_from_this();
    for(std::size_t i = 0; i < fresh.size(); ++i)
    {
        fresh[i]->ice_getConnectionAsync(
            [self, connection, copy = fresh[i], i](const std::shared_ptr<Ice::Connection>& found)
            {
                if(auto proxies = self.lock())
                {
                    std::lock_guard<std::mutex> lock(proxies->_mutex);
                    auto& queued = proxies->_queuedProxies[i];
                    if(found == connection && proxies->_queuedOn == connection && queued.proxy == copy)
                    {
                        queued.ready = true;
                    }
                }
            },
            [](std::exception_ptr) {});
    }
    return _proxy;
}

}
