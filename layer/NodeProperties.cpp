#include "NodeProperties.h"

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
    return properties;
}

std::string endpointText(const std::string& host, int port)
{
    const std::string h = host.find(':') == std::string::npos ? host : "\"" + host + "\"";
    const std::string p = std::to_string(port);
    return "tcp -p " + p + " -h " + h + ":udp -p " + p + " -h " + h;
}

std::string peerProxyText(const std::string& host, int port)
{
    return "contact:tcp -h " + host + " -p " + std::to_string(port) + "\n";
}

}
