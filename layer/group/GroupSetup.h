// Applying the group's settings at start-up: the policy, the source address and the transport.

#pragma once

#include "GroupSettings.h"
#include "PeerEntry.h"

#include <Ice/Ice.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace collab
{

class GroupPolicy;

// Reads the settings from properties, configures policy with them and local.cfg's
// peers, and prepares the transport. In a closed group the node's outgoing connections leave
// from its own host (Ice.Default.SourceAddress, unless ICE_CONFIG sets it), so that other
// members see it call from the address local.cfg gives it, also on a machine with several; its
// host becomes that address (see callingAddress), which it then also listens at and announces.
// What configuring the policy reports goes to report.
GroupSettings applyGroupSettings(const std::shared_ptr<Ice::Properties>& properties, GroupPolicy& policy,
                                 std::string& ownHost, const std::vector<PeerEntry>& peers,
                                 const std::function<void(const std::string&)>& report);

}
