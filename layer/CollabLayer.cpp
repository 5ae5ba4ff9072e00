#include "CollabLayer.h"

#include "Broadcast.h"
#include "ConfigReader.h"
#include "ContactI.h"
#include "CountsAdmin.h"
#include "FileLimit.h"
#include "FloodLogger.h"
#include "GroupPolicy.h"
#include "LineWriter.h"
#include "NodeProperties.h"
#include "OwnAddress.h"
#include "PeerWalk.h"

namespace collab
{

CollabLayer& CollabLayer::instance()
{
    static CollabLayer layer;
    return layer;
}

void CollabLayer::applyConfig(const NodeConfig& config)
{
    ownId = config.ownId;
    ownPort = config.ownPort;
    ownHost = config.ownHost;
    peers = config.peers;
    configFound = config.fileFound;
    hostLineSeen = config.hostLineSeen;
}

void CollabLayer::start()
{
    raiseFileLimit();
    {
        const NodeConfig config = readConfigFile("local.cfg");
        applyConfig(config);
        requireUsable(config);
    }
    requireListenable(ownHost);

    Ice::InitializationData init;
    // Ice's warnings and errors go to standard error with floods of one kind collapsed.
    init.logger = std::make_shared<FloodLogger>();
    int argc = 0;
    char empty[] = "";
    char* argv[] = {empty, nullptr};
    // ICE_CONFIG read over the defaults here already, so that the Collab.* settings decide the
    // transport before the communicator is made.
    init.properties = Ice::createProperties(argc, argv, nodeDefaultProperties());
    const GroupSettings settings = applyGroupSettings(init.properties, ownHost, peers);
    communicator = Ice::initialize(argc, argv, init);
    // Served only when ICE_CONFIG turns Ice's admin facility on and lets this facet through.
    communicator->addAdminFacet(std::make_shared<CountsAdmin>(contacts, GroupPolicy::node()), countsFacetName);

    auto servant = std::make_shared<ContactI>();
    auto adapter = communicator->createObjectAdapterWithEndpoints(
        "MIRVEK.Collab", listenEndpoints(settings.transport, ownHost, ownPort));
    adapter->add(servant, Ice::stringToIdentity("contact"));
    servant.reset();
    adapter->activate();

    auto own = Ice::uncheckedCast<mirvek::net::ContactPrx>(adapter->createProxy(Ice::stringToIdentity("contact")));
    reachPeers(communicator, own, peers, ownId, settings.transport,
               [this](const mirvek::net::ContactPrxPtr& contact) { contacts.append(contact); });
}

void CollabLayer::stop()
{
    if(communicator)
    {
        communicator->destroy();
    }
}

bool CollabLayer::waitForCalls(std::chrono::milliseconds most) const
{
    return contacts.waitForCalls(most);
}

void CollabLayer::sendDouble(double value, int tag)
{
    const int senderId = ownId;
    broadcast(contacts,
              [=](const mirvek::net::ContactPrxPtr& contact, const CallSucceeded& ok, const CallFailed& failed,
                  const CallSent& sent) { contact->receiveDoubleAsync(value, tag, senderId, ok, failed, sent); });
}

void CollabLayer::sendInt(int value, int tag)
{
    const int senderId = ownId;
    broadcast(contacts,
              [=](const mirvek::net::ContactPrxPtr& contact, const CallSucceeded& ok, const CallFailed& failed,
                  const CallSent& sent) { contact->receiveIntAsync(value, tag, senderId, ok, failed, sent); });
}

}
