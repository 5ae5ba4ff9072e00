// Reading the Collab.* settings.

#pragma once

#include "Transport.h"

#include <Ice/Ice.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace collab
{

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

// One Collab.* setting the node knows, with the value it takes when the setting is not given,
// as the manual writes it ("0", "tcp", "20000").
struct KnownSetting
{
    std::string name;
    std::string defaultValue;
};

// Every Collab.* setting, in the manual's order, with the default readGroupSettings applies.
std::vector<KnownSetting> knownGroupSettings();

}
