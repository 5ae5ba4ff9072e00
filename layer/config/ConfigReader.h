// Reading local.cfg: the node's identity and its peers.

#pragma once

#include "PeerEntry.h"

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace collab
{

// What became of the attempt to read local.cfg.
enum class ConfigFileState
{
    Read,       // read to its end
    Missing,    // no such file
    Directory,  // the name is a directory
    NotRegular, // a FIFO, socket or device: never read, as it could block or never end
    Unreadable, // it exists but opening or reading it failed
};

// No host name is longer than 255 bytes; a host field keeps at most this many bytes of its
// line, so that one huge line cannot take the memory. Ids and ports are read whole.
constexpr std::size_t maxHostField = 1024;

// A peer line that gives no usable id (no number at its start), host (an empty field) or port
// (none, or not from 1 to 65535). The node still takes it as it is.
struct PeerLineFault
{
    std::size_t line = 0; // from 1
    int id = 0;
    bool noId = false;
    bool noHost = false;
    bool noPort = false;
};

// Faults of so many peer lines are kept; the others are only counted.
constexpr std::size_t maxPeerLineFaults = 10;

// What local.cfg says about this node and its group.
struct NodeConfig
{
    int ownId = 0;
    int ownPort = 0;
    std::string ownHost;
    std::vector<PeerEntry> peers;
    bool fileFound = false; // the file was read
    bool hostLineSeen = false;
    // The first line is a host line but for a UTF-8 byte-order mark in front of it, which
    // makes it a peer line.
    bool hostLineBehindByteOrderMark = false;
    ConfigFileState fileState = ConfigFileState::Missing;
    std::string fileKind;                      // for NotRegular: "a FIFO", "a socket", ...
    int error = 0;                             // for Unreadable: the errno of the failed open or read
    std::vector<PeerLineFault> peerLineFaults; // the first maxPeerLineFaults
    std::size_t peerLineFaultCount = 0;
};

// Reads the file format line by line; never rejects anything. Memory stays bounded by the
// entries kept, whatever the length of a line.
NodeConfig readConfig(std::istream& in);

// Opens without blocking and reads only a regular file; fileState says what happened.
// A file that is not read yields an empty configuration (fileFound stays false).
NodeConfig readConfigFile(const std::string& path);

// The number at the start of text, read the way atoi reads it; out-of-range values saturate.
int parseNumber(const std::string& text);

// A local.cfg that the node cannot start from: missing, not a file, unreadable, or without
// a host line. what() is a short reason; the start-up message says what to do.
class ConfigFileError : public std::runtime_error
{
public:
    explicit ConfigFileError(const NodeConfig& config);
    ConfigFileState state;
    std::string fileKind;
    int error;
    bool hostLineBehindByteOrderMark;
};

// Throws ConfigFileError unless the file was read and has a host line.
void requireUsable(const NodeConfig& config);

}
