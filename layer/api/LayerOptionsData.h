// What LayerOptions hold, as the layer reads them.

#pragma once

#include "collab/LayerOptions.h"

#include <map>
#include <vector>

namespace collab
{

struct LayerOptions::Data
{
    struct Peer
    {
        int id = 0;
        std::string host;
        int port = 0;
    };

    std::string configFile;
    // Tells a given identity from an unset one, as id 0, an empty host and port 0 are also the
    // defaults.
    bool identityGiven = false;
    int ownId = 0;
    std::string ownHost;
    int ownPort = 0;
    std::vector<Peer> peers;

    // Kept in the order in which they were added.
    std::vector<std::string> settingsFiles;
    // One value per name, iterated in name order.
    std::map<std::string, std::string> properties;
    bool readIceConfig = false;

    std::shared_ptr<Receiver> receiver;
    LogSink logSink;
    Severity leastSeverity = Severity::Info;
    bool printLikeNode = false;
    bool prepareProcess = false;
    bool oneEntryPerContact = true;
};

}
