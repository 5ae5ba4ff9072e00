#pragma once

#include "NodeProperties.h"

#include <ICELayer.h>
#include <Ice/Ice.h>

#include <gtest/gtest.h>

// A server communicator with one adapter on loopback and a client communicator with the
// node's own settings, so that calls really cross a connection.
class IceFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        Ice::InitializationData init;
        init.properties = collab::nodeDefaultProperties();
        // Let the servant see concurrent dispatches from several connections, as a busy node
        // would; the node's defaults keep each connection's requests in order.
        init.properties->setProperty("Ice.ThreadPool.Server.Size", "4");
        server = Ice::initialize(init);
        adapter = server->createObjectAdapterWithEndpoints("Test", "tcp -h 127.0.0.1:udp -h 127.0.0.1");
        adapter->activate();

        Ice::InitializationData clientInit;
        clientInit.properties = collab::nodeDefaultProperties();
        client = Ice::initialize(clientInit);
    }

    void TearDown() override
    {
        client->destroy();
        server->destroy();
    }

    // Serves the servant under a fresh identity and returns a client-side proxy to it.
    template <typename Prx = mirvek::net::ContactPrx>
    std::shared_ptr<Prx> serve(const std::shared_ptr<Ice::Object>& servant, const std::string& name)
    {
        auto local = adapter->add(servant, Ice::stringToIdentity(name));
        return Ice::uncheckedCast<Prx>(client->stringToProxy(local->ice_toString()));
    }

    std::shared_ptr<Ice::Communicator> server;
    std::shared_ptr<Ice::ObjectAdapter> adapter;
    std::shared_ptr<Ice::Communicator> client;
};
