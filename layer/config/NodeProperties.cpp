// The node's own Ice settings, under those of ICE_CONFIG.

#include "NodeProperties.h"

#include <cstdlib>

namespace collab
{

std::shared_ptr<Ice::Properties> nodeDefaultProperties()
{
    auto properties = Ice::createProperties();
    // Nodes of the 3.2 line read encoding 1.0 only; every later Ice reads it too.
    properties->setProperty("Ice.Default.EncodingVersion", "1.0");
    // No call may hold the node for ever on a peer that stopped answering.
    properties->setProperty("Ice.Default.InvocationTimeout", std::to_string(callBoundMillis));
    properties->setProperty("Ice.Override.ConnectTimeout", std::to_string(callBoundMillis));
    // A send does not wait for replies, so the values of one sender follow each other closely
    // on one connection; dispatching a connection's requests one at a time prints them in the
    // order they were sent, also when ICE_CONFIG gives the server pool more threads.
    properties->setProperty("Ice.ThreadPool.Server.Serialize", "1");
    // An incoming connection that carries nothing for a while is closed, so that idle or dead
    // peers cannot hold the node's file descriptors for good. A node sends every two seconds,
    // so a member's connection is never idle that long. No heartbeats: nodes of the 3.2 line
    // do not expect them.
    properties->setProperty("Ice.ACM.Server.Timeout", std::to_string(idleConnectionSeconds));
    properties->setProperty("Ice.ACM.Server.Close", "4");     // CloseOnIdleForceful
    properties->setProperty("Ice.ACM.Server.Heartbeat", "0"); // HeartbeatOff
    // A service started by systemd finds the files its unit hands over with LoadCredential= in
    // this directory, readable by the service's user alone: relative IceSSL file names (the
    // certificate, its key, the authority) are looked up there.
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    if(credentials && *credentials)
    {
        properties->setProperty("IceSSL.DefaultDir", credentials);
    }
    return properties;
}

bool delayAdminCreation(const std::shared_ptr<Ice::Properties>& properties)
{
    const bool endpoints = !properties->getProperty("Ice.Admin.Endpoints").empty();
    if(!endpoints || properties->getPropertyAsIntWithDefault("Ice.Admin.Enabled", 1) <= 0 ||
       !properties->getProperty("Ice.Admin.DelayCreation").empty())
    {
        return false;
    }
    properties->setProperty("Ice.Admin.DelayCreation", "1");
    return true;
}

}
