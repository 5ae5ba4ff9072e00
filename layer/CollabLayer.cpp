#include "CollabLayer.h"

#include "Broadcast.h"
#include "ConfigReader.h"
#include "ContactI.h"
#include "FileLimit.h"
#include "FloodLogger.h"
#include "GroupPolicy.h"
#include "LineWriter.h"
#include "NodeProperties.h"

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
    applyConfig(readConfigFile("local.cfg"));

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

    auto servant = std::make_shared<ContactI>();
    auto adapter = communicator->createObjectAdapterWithEndpoints(
        "MIRVEK.Collab", listenEndpoints(settings.transport, ownHost, ownPort));
    adapter->add(servant, Ice::stringToIdentity("contact"));
    servant.reset();
    adapter->activate();

    for(const auto& peer : peers)
    {
        if(peer.id != ownId)
        {
            reachPeer(adapter, peer);
        }
    }
}

void CollabLayer::reachPeer(const std::shared_ptr<Ice::ObjectAdapter>& adapter, const PeerEntry& peer)
{
    const std::string proxyText = contactProxyText(GroupPolicy::node().settings().transport, peer.host, peer.port);
    writeLine(proxyText);
    try
    {
        auto base = communicator->stringToProxy(proxyText);
        auto contact = Ice::checkedCast<mirvek::net::ContactPrx>(base);
        auto own = Ice::uncheckedCast<mirvek::net::ContactPrx>(adapter->createProxy(Ice::stringToIdentity("contact")));
        if(!contact)
        {
            throw std::runtime_error("not a contact");
        }
        contact->announce(own);
        contacts.append(contact);
    }
    catch(...)
    {
        writeLine("failed to connect to host " + peer.host + ":" + std::to_string(peer.port) + "\n");
        writeLine("This is the server.\n");
    }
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
