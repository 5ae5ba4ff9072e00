// Warnings about settings that are taken as they are but are likely mistakes.

#pragma once

#include "ConfigReader.h"
#include "Transport.h"

#include <Ice/Ice.h>

#include <string>
#include <vector>

namespace collab
{

// Lines for standard error about settings that the node takes as they are but that are most
// likely mistakes. Each says what is wrong and what to write instead; none stops the node.

// Peer lines of local.cfg without a usable id, host or port (not those that name the node's
// own id, which it skips anyway): one line each for the first few, one line for the rest.
std::vector<std::string> peerLineWarnings(const NodeConfig& config);

// A host line whose port reads as 0, which makes the node listen on the port the system picks;
// a chosenPort of 0, for a check, says the node would.
std::string listenPortWarning(const std::string& host, int chosenPort);

// TLS without an authority or with peer verification off. (A Collab.* name the node does not
// know stops it: see readGroupSettings.)
std::vector<std::string> iceSettingsWarnings(const std::shared_ptr<Ice::Properties>& properties, Transport transport);

// A file in the node's directory that looks like Ice settings but is not read, such as ice.conf
// written for ice.cfg.
std::string unreadSettingsFileWarning(const std::string& directory, const std::string& name);

}
