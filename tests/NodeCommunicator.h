#pragma once

#include "NodeProperties.h"

#include <ICELayer.h>
#include <Ice/Ice.h>

#include <memory>
#include <string>

// A communicator with the node's own Ice settings, destroyed with it, for tests that make
// contacts' proxies from their text.
class NodeCommunicator
{
public:
    NodeCommunicator() : communicator(initialized()) {}
    ~NodeCommunicator() { communicator->destroy(); }
    NodeCommunicator(const NodeCommunicator&) = delete;
    NodeCommunicator& operator=(const NodeCommunicator&) = delete;

    mirvek::net::ContactPrxPtr proxy(const std::string& text) const
    {
        return Ice::uncheckedCast<mirvek::net::ContactPrx>(communicator->stringToProxy(text));
    }

    const std::shared_ptr<Ice::Communicator> communicator;

private:
    static std::shared_ptr<Ice::Communicator> initialized()
    {
        Ice::InitializationData init;
        init.properties = collab::nodeDefaultProperties();
        return Ice::initialize(init);
    }
};
