// Ice settings on the node's command line, as IceGrid and other tools give them.

#pragma once

#include <map>
#include <string>
#include <vector>

namespace collab
{

// The Ice settings among the node's arguments: --Ice.Config=FILE[,FILE...] names settings files,
// read after those of ICE_CONFIG; every other --NAME=VALUE whose NAME has a dot (--Ice.Trace.Network=1,
// --Collab.Self=1:10.0.0.1:4061) sets that property over all files, and --NAME alone sets it to 1, as
// Ice reads its options. Any other argument is no setting and is ignored.
struct IceArguments
{
    std::vector<std::string> settingsFiles;
    std::map<std::string, std::string> properties;
};

IceArguments iceArgumentsOf(int argc, const char* const argv[]);

}
