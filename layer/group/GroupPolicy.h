#pragma once

#include "PeerEntry.h"
#include "Transport.h"

#include <ICELayer.h>
#include <Ice/Ice.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace collab
{

class GroupPolicy;

// The node's Collab.* settings, read from its Ice properties (ICE_CONFIG over the defaults).
struct GroupSettings
{
    // Far above what a real group adds (a hundred nodes, each restarted many times), and above
    // the 10,000 announcements of one host that the node must survive. The total bounds what
    // any number of hosts can make the node hold: an entry costs about 2 KB with bursts going on,
    // whether its contact answers, refuses or is silent, and about 5 KB with the longest
    // identity an announcement may carry, so all announced entries together stay under about
    // 100 MB; one host alone cannot fill the list.
    static constexpr std::size_t defaultMaxEntries = 20000;
    static constexpr std::size_t defaultMaxEntriesPerHost = 15000;

    std::size_t maxEntries = defaultMaxEntries;
    std::size_t maxEntriesPerHost = defaultMaxEntriesPerHost;
    bool closedGroup = false;
    Transport transport = Transport::tcp;
    // An announcement of a contact already in the list adds no entry, so that a member's
    // restarts do not multiply what it receives.
    bool oneEntryPerContact = false;
};

// Collab.MaxEntries and Collab.MaxEntriesPerHost (positive numbers), Collab.ClosedGroup and
// Collab.OneEntryPerContact (0 or 1), Collab.Transport;
// a value outside these is a SettingsError.
GroupSettings readGroupSettings(const std::shared_ptr<Ice::Properties>& properties);

// Reads the settings from properties, configures policy with them and local.cfg's
// peers, and prepares the transport. In a closed group the node's outgoing connections leave
// from its own host (Ice.Default.SourceAddress, unless ICE_CONFIG sets it), so that other
// members see it call from the address local.cfg gives it, also on a machine with several; its
// host becomes that address (see callingAddress), which it then also listens at and announces.
GroupSettings applyGroupSettings(const std::shared_ptr<Ice::Properties>& properties, GroupPolicy& policy,
                                 std::string& ownHost, const std::vector<PeerEntry>& peers);

// The address text in the one form used for comparisons ("127.0.0.1", "fe80::1"; an IPv4
// address mapped into IPv6 as IPv4), or empty when the text is not a numeric address.
std::string canonicalAddress(const std::string& text);

// The numeric addresses of a host of local.cfg, in canonicalAddress form: itself when it is
// one, else what the resolver gives for the name (none when it does not resolve).
std::set<std::string> addressesOf(const std::string& host);

// Whom the node accepts entries and values from. Open (the default): everyone, with a bound on
// the entries one host can add. Closed: only the hosts of local.cfg, each for the ids that
// local.cfg gives it.
class GroupPolicy
{
public:
    // Takes the settings and the peer lines of local.cfg; a host written as a name is resolved
    // here, once (only when the group is closed).
    void configure(const GroupSettings& settings, const std::vector<PeerEntry>& peers);

    const GroupSettings& settings() const { return _settings; }

    // The addresses of the hosts of local.cfg's peer lines (closed group only).
    const std::set<std::string>& memberHosts() const { return _memberHosts; }

    // Why an announcement of contact by the caller is refused by the group's rules, or empty.
    // Closed: the caller's address must be a host of local.cfg, every endpoint of the proxy must
    // name that address, and a certificate that binds ids must bind one that local.cfg gives to
    // that address. With TLS, every stream endpoint must be ssl.
    std::string announceRefusal(const std::string& callerAddress, const std::vector<int>& certifiedIds,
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
