// The one line that says how a node runs: where it listens, where its settings came from, its
// group and transport, its admin endpoint and its entry limits.

#pragma once

#include "GroupSettings.h"

#include <Ice/Ice.h>

#include <memory>
#include <string>

namespace collab
{

// What the mode line says. ownPort is the port listened on (or, for a check, the one of local.cfg).
struct ModeFacts
{
    int ownId = 0;
    std::string ownHost;
    int ownPort = 0;
    // The value of ICE_CONFIG, empty when it is not set.
    std::string iceConfig;
    // The files of --Ice.Config on the command line, comma-separated, and whether the identity
    // and peers come from Collab.Self and Collab.Peer.ID.
    std::string commandLineConfig;
    bool identityFromSettings = false;
    GroupSettings group;
    // Ice.Admin.Endpoints when the admin facility is on, otherwise empty.
    std::string adminEndpoint;
};

// The admin endpoint the properties open: Ice.Admin.Endpoints unless Ice.Admin.Enabled turns it off.
std::string adminEndpointOf(Ice::Properties& properties);

// "collab-node: node 2 listens on 127.0.0.1 port 4062: settings from ICE_CONFIG=...; open group
// over TCP and UDP; ...", with a line feed. A check says "would listen on" and, for port 0, that
// the system would pick the port.
std::string modeLine(const ModeFacts& facts, bool check);

}
