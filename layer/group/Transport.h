// TCP or TLS: the endpoints and proxy texts of each, and what TLS needs at start.

#pragma once

#include <Ice/Ice.h>

#include <string>

namespace collab
{

// How nodes reach each other: plain TCP (and UDP), which nodes of the 3.2 line speak, or TLS
// through Ice's IceSSL plugin.
enum class Transport
{
    tcp,
    ssl
};

// Collab.Transport: "tcp" (the default) or "ssl"; anything else is a SettingsError.
Transport transportFrom(const std::shared_ptr<Ice::Properties>& properties);

// For ssl: registers the IceSSL plugin for the communicator about to be made, and checks that
// the node's certificate and key files are named and can be read (SettingsError otherwise),
// so that a node without them fails at start rather than at every handshake.
void prepareTransport(Transport transport, const std::shared_ptr<Ice::Properties>& properties);

// The adapter's endpoints: "tcp -p PORT -h HOST:udp -p PORT -h HOST", or "ssl -p PORT -h HOST".
// A closed group listens on "tcp -p PORT -h HOST" alone: a datagram's source address is
// whatever its sender wrote, so its checks would hold nothing.
std::string listenEndpoints(Transport transport, bool closedGroup, const std::string& host, int port);

// The proxy of a configured peer for stringToProxy: as contactProxyText says it, without the line
// feed, and with an IPv6 address quoted, as Ice reads endpoints.
std::string peerProxyFor(Transport transport, const std::string& host, int port);

// "contact:tcp -h HOST -p PORT" or "contact:ssl -h HOST -p PORT", and a line feed.
std::string contactProxyText(Transport transport, const std::string& host, int port);

}
