// The group's rules: whose announcements and values the node takes.

#pragma once

#include "GroupSettings.h"
#include "PeerEntry.h"

#include <ICELayer.h>
#include <Ice/Ice.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace collab
{

// Whom the node accepts entries and values from. Open (the default): everyone, with a bound on
// the entries one host can add. Closed: only the hosts of local.cfg, each for the ids that
// local.cfg gives it.
class GroupPolicy
{
public:
    // Takes the settings and the peer lines of local.cfg; a host written as a name is resolved
    // here, once (only when the group is closed). Returns a report line for each host that
    // neither is an address nor resolves.
    std::vector<std::string> configure(const GroupSettings& settings, const std::vector<PeerEntry>& peers);

    const GroupSettings& settings() const { return _settings; }

    // The addresses of the hosts of local.cfg's peer lines (closed group only).
    const std::set<std::string>& memberHosts() const { return _memberHosts; }

    struct AnnounceRefusal
    {
        std::string reason;                 // what the caller is told; empty when the announcement is accepted
        std::string detail = std::string(); // what only the node's own report adds: a refused certificate's ids
    };

    // Why an announcement of contact by the caller is refused by the group's rules, or an empty
    // reason. Closed: the caller's address must be a host of local.cfg, every endpoint of the
    // proxy must name that address, and a certificate that binds ids must bind one that
    // local.cfg gives to that address. The kinds of its endpoints are refusalOf's (AnnouncedProxy.h),
    // checked before.
    AnnounceRefusal announceRefusal(const std::string& callerAddress, const std::vector<int>& certifiedIds,
                                    const mirvek::net::ContactPrxPtr& contact) const;

    enum class Admission
    {
        Admitted,
        HostFull, // the host has added its bound of entries
        AllFull   // announcements from all hosts together have added theirs
    };

    // Counts one more entry for the host, unless it or all hosts together have their bound (and
    // then nothing is counted).
    Admission admitEntry(const std::string& callerAddress);

    // Whether a value that claims senderId is printed. Closed: the caller's address must be a
    // host that local.cfg gives to senderId, and a certificate that binds ids must bind it.
    bool valueAccepted(const std::string& callerAddress, const std::vector<int>& certifiedIds, int senderId) const;

    // Values dropped by valueAccepted's rule so far.
    std::uint64_t droppedValues() const { return _dropped; }
    void countDropped() { ++_dropped; }

    // Values received and printed so far: all that the rule let through (every value when the
    // group is open).
    std::uint64_t printedValues() const { return _printed.load(std::memory_order_relaxed); }
    void countPrinted() { _printed.fetch_add(1, std::memory_order_relaxed); }

private:
    // The ids that local.cfg gives to an address (closed group only).
    std::vector<int> idsOfHost(const std::string& address) const;

    GroupSettings _settings;
    std::map<int, std::set<std::string>> _hostsOfId; // closed group only
    std::set<std::string> _memberHosts;
    mutable std::mutex _mutex;
    std::map<std::string, std::size_t> _entriesOfHost; // each host here has added one at least
    std::size_t _entries = 0;
    std::atomic<std::uint64_t> _dropped{0};
    std::atomic<std::uint64_t> _printed{0};
};

}
