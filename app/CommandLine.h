// The node's options, --help, --version and --check, and their texts.

#pragma once

#include <string>

namespace collab
{

// What the node's arguments ask for: the first of --help, --version and --check among them, in
// any position. Any other argument is ignored, as the node always did, and the node starts.
enum class CommandLineRequest
{
    Run,
    Help,
    Version,
    // Read the settings as a start does, say what a start would, and exit.
    Check
};

CommandLineRequest requestOf(int argc, const char* const argv[]);

// The short usage that --help prints: where the node reads its settings, and its manual.
std::string usageText();

// "collab-node VERSION" and a line feed.
std::string versionText();

}
