// The proxy copies for calls queued behind others on a contact's connection.

#pragma once

#include "ContactStream.h"

#include <ICELayer.h>
#include <Ice/Ice.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace collab
{

// The copies of a contact stream's proxy for calls queued behind others on its connection, one
// per step of ContactStream's extra wait, each with its invocation timeout lengthened by its
// step. The copies are made together when a call first queues on the connection the stream's
// proxy holds, and each is used only once ice_getConnectionAsync says that it holds that
// connection too, so that its calls keep their place in the stream's order; all copies are
// dropped when the connection changes.
class QueuedProxies : public std::enable_shared_from_this<QueuedProxies>
{
public:
    explicit QueuedProxies(mirvek::net::ContactPrxPtr proxy);
    QueuedProxies(const QueuedProxies&) = delete;
    QueuedProxies& operator=(const QueuedProxies&) = delete;

    // The proxy for a call with the given number of calls ahead of it: a ready copy, or else the
    // stream's proxy (see ContactStream::proxyFor).
    mirvek::net::ContactPrxPtr proxyFor(std::size_t ahead);

private:
    struct QueuedProxy
    {
        mirvek::net::ContactPrxPtr proxy;
        bool ready = false; // it holds the connection _queuedOn
    };

    const mirvek::net::ContactPrxPtr _proxy;
    std::mutex _mutex;
    std::shared_ptr<Ice::Connection> _queuedOn; // the connection the copies are made for
    bool _queuedOnSeen = false;                 // a call already saw it as the stream's connection
    std::array<QueuedProxy, ContactStream::extraWaitSteps.size()> _queuedProxies;
};

}
