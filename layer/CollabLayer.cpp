#include "CollabLayer.h"

#include "Broadcast.h"
#include "ConfigReader.h"
#include "ContactI.h"
#include "CountsAdmin.h"
#include "FileLimit.h"
#include "FloodLogger.h"
#include "GroupPolicy.h"
#include "HandshakeLogger.h"
#include "LineWriter.h"
#include "NodeProperties.h"
#include "OwnAddress.h"
#include "PeerWalk.h"
#include "SettingsFiles.h"
#include "SettingsWarnings.h"

namespace collab
{

namespace
{

// The port the adapter's first endpoint is bound to.
int boundPort(const std::shared_ptr<Ice::ObjectAdapter>& adapter)
{
    for(const auto& endpoint : adapter->getEndpoints())
    {
        for(auto info = endpoint->getInfo(); info; info = info->underlying)
        {
            if(auto ip = std::dynamic_pointer_cast<Ice::IPEndpointInfo>(info))
            {
                return ip->port;
            }
        }
    }
    return 0;
}

}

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
    // Warnings are written once the node listens, so that a failed start keeps its one line.
    std::vector<std::string> warnings;
    stage = StartStage::LocalConfig;
    {
        const NodeConfig config = readConfigFile("local.cfg");
        applyConfig(config);
        requireUsable(config);
        warnings = peerLineWarnings(config);
    }
    requireListenable(ownHost);

    stage = StartStage::IceSettings;
    requireReadableSettingsFiles();

    Ice::InitializationData init;
    int argc = 0;
    char empty[] = "";
    char* argv[] = {empty, nullptr};
    // ICE_CONFIG read over the defaults here already, so that the Collab.* settings decide the
    // transport before the communicator is made.
    init.properties = Ice::createProperties(argc, argv, nodeDefaultProperties());
    properties = init.properties;
    const GroupSettings settings = applyGroupSettings(init.properties, ownHost, peers);
    for(auto& line : iceSettingsWarnings(init.properties, settings.transport))
    {
        warnings.push_back(std::move(line));
    }
    // Ice's warnings and errors go to standard error with floods of one kind collapsed; a TLS
    // node also reports the incoming handshakes that fail.
    init.logger =
        watchHandshakes(std::make_shared<FloodLogger>(), init.properties, settings.transport == Transport::ssl);
    const bool openAdmin = delayAdminCreation(init.properties);
    stage = StartStage::Communicator;
    communicator = Ice::initialize(argc, argv, init);
    // Served only when ICE_CONFIG turns Ice's admin facility on and lets this facet through.
    communicator->addAdminFacet(std::make_shared<CountsAdmin>(contacts, GroupPolicy::node()), countsFacetName);
    if(openAdmin)
    {
        stage = StartStage::Admin;
        communicator->getAdmin();
    }

    stage = StartStage::Adapter;

    auto servant = std::make_shared<ContactI>();
    auto adapter = communicator->createObjectAdapterWithEndpoints(
        "MIRVEK.Collab", listenEndpoints(settings.transport, settings.closedGroup, ownHost, ownPort));
    adapter->add(servant, Ice::stringToIdentity("contact"));
    servant.reset();
    adapter->activate();
    if(ownPort == 0)
    {
        warnings.push_back(listenPortWarning(ownHost, boundPort(adapter)));
    }
    for(const auto& line : warnings)
    {
        reportLine(line);
    }
    stage = StartStage::Peers;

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
              [=](const mirvek::net::ContactPrxPtr& contact, CallSucceeded ok, CallFailed failed, CallSent sent) {
                  contact->receiveDoubleAsync(value, tag, senderId, std::move(ok), std::move(failed), std::move(sent));
              });
}

void CollabLayer::sendInt(int value, int tag)
{
    const int senderId = ownId;
    broadcast(contacts,
              [=](const mirvek::net::ContactPrxPtr& contact, CallSucceeded ok, CallFailed failed, CallSent sent)
              { contact->receiveIntAsync(value, tag, senderId, std::move(ok), std::move(failed), std::move(sent)); });
}

}
