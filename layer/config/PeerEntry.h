// One peer line of local.cfg.

#pragma once

#include <string>

namespace collab
{

// One configured member of the group, as read from local.cfg.
struct PeerEntry
{
    int id = 0;
    int port = 0;
    std::string host;
};

inline bool operator==(const PeerEntry& a, const PeerEntry& b)
{
    return a.id == b.id && a.port == b.port && a.host == b.host;
}

}
