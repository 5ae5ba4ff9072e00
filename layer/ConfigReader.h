#pragma once

#include "PeerEntry.h"

#include <istream>
#include <string>
#include <vector>

namespace collab
{

// What local.cfg says about this node and its group.
struct NodeConfig
{
    int ownId = 0;
    int ownPort = 0;
    std::string ownHost;
    std::vector<PeerEntry> peers;
    bool fileFound = false; // the file could be opened
    bool hostLineSeen = false;
};

// Reads the file format line by line; never rejects anything.
NodeConfig readConfig(std::istream& in);

// A file that cannot be opened reads as an empty one (fileFound stays false).
NodeConfig readConfigFile(const std::string& path);

// The number at the start of text, read the way atoi reads it; out-of-range values saturate.
int parseNumber(const std::string& text);

}
