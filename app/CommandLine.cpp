// The node's options, --help, --version and --check, and their texts.

#include "CommandLine.h"

#include <cstring>

namespace collab
{

CommandLineRequest requestOf(int argc, const char* const argv[])
{
    // An option counts wherever it stands, so that `collab-node --verbose --check` checks instead
    // of starting a node; the first option given wins.
    for(int i = 1; i < argc && argv[i]; ++i)
    {
        if(std::strcmp(argv[i], "--help") == 0)
        {
            return CommandLineRequest::Help;
        }
        if(std::strcmp(argv[i], "--version") == 0)
        {
            return CommandLineRequest::Version;
        }
        if(std::strcmp(argv[i], "--check") == 0)
        {
            return CommandLineRequest::Check;
        }
    }
    return CommandLineRequest::Run;
}

std::string usageText()
{
    return "Usage: collab-node [--check | --help | --version] [--Ice.Config=FILE] [--NAME=VALUE ...]\n"
           "Runs one node of a collaboration group until it is stopped by Ctrl-C or a signal.\n"
           "  local.cfg   read from the working directory: a line host:ID:HOST:PORT for this node,\n"
           "              then a line ID:HOST:PORT for each peer\n"
           "  ICE_CONFIG  environment variable naming a file of Ice settings read over the node's\n"
           "              defaults, the Collab.* settings among them\n"
           "  --check     read local.cfg and the settings as a start does, print the warnings and the\n"
           "              mode line a start would, and exit 0 (or 1 with the start's failure line)\n"
           "              without listening or reaching any peer\n"
           "  --help      print this text; --version: print the version\n"
           "  --Ice.Config=FILE  settings files read after those of ICE_CONFIG; --NAME=VALUE sets\n"
           "              one Ice property over them all (Collab.Self=ID:HOST:PORT and one\n"
           "              Collab.Peer.ID=HOST:PORT per member give the identity and peers instead of\n"
           "              local.cfg)\n"
           "More in the manual page collab-node(1): man collab-node\n";
}

std::string versionText()
{
    return std::string("collab-node ") + COLLAB_NODE_VERSION + "\n";
}

}
