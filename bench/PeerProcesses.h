#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace collab
{

// A set of bench-peer processes, each serving one Contact object on loopback. They end when
// this object closes their standard input, and are waited for by pid; a peer whose parent
// dies sees its input close and ends too.
class PeerProcesses
{
public:
    // Starts count peers of the given kind ("silent" or "printing") that hold each received
    // value for delayMs, and waits until each has told its port.
    PeerProcesses(const std::string& peerBinary, int count, const std::string& kind, int delayMs = 0);
    ~PeerProcesses();

    PeerProcesses(const PeerProcesses&) = delete;
    PeerProcesses& operator=(const PeerProcesses&) = delete;

    // "contact:tcp -h 127.0.0.1 -p PORT" for each peer, in start order.
    const std::vector<std::string>& proxies() const { return _proxies; }

private:
    struct Peer
    {
        pid_t pid = -1;
        int input = -1;
    };

    std::vector<Peer> _peers;
    std::vector<std::string> _proxies;
};

}
