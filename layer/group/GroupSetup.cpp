// Applying the group's settings at start-up: the policy, the source address and the transport.

#include "GroupSetup.h"

#include "GroupPolicy.h"
#include "OwnAddress.h"

namespace collab
{

// Settings are read first, so a value they refuse throws before policy, ownHost or the properties
// are touched.
GroupSettings applyGroupSettings(const std::shared_ptr<Ice::Properties>& properties, GroupPolicy& policy,
                                 std::string& ownHost, const std::vector<PeerEntry>& peers,
                                 const std::function<void(const std::string&)>& report)
{
    const GroupSettings settings = readGroupSettings(properties);
    // The policy gets the peers here, ahead of the memberHosts() call below.
    for(const auto& line : policy.configure(settings, peers))
    {
        report(line);
    }
    if(settings.closedGroup && properties->getProperty("Ice.Default.SourceAddress").empty())
    {
        const std::string source = callingAddress(ownHost, policy.memberHosts());
        // An empty result means there is no member to call; the property and ownHost then stay as
        // they were.
        if(!source.empty())
        {
            properties->setProperty("Ice.Default.SourceAddress", source);
            ownHost = source;
        }
    }
    prepareTransport(settings.transport, properties);
    return settings;
}

}
