// Warnings about settings that are taken as they are but are likely mistakes.

#include "SettingsWarnings.h"
#include "Printable.h"

#include "ContactList.h"

namespace collab
{

namespace
{

// Builds the warning lines about likely mistakes in local.cfg and the Ice settings. The functions
// only return text, each line starting with this prefix and ending in a newline; printing is left
// to the caller. Those that return a vector leave it empty when there is nothing to warn about,
// while the two that return a string expect the caller to have found the problem already.
const std::string warning = "collab-node: warning: ";

std::string missingFields(const PeerLineFault& fault)
{
    std::vector<std::string> names;
    if(fault.noId)
    {
        names.push_back("id");
    }
    if(fault.noHost)
    {
        names.push_back("host");
    }
    if(fault.noPort)
    {
        names.push_back("port");
    }
    std::string out;
    for(std::size_t i = 0; i < names.size(); ++i)
    {
        // The last name is joined with "and", those before it with commas: "port", "id and port",
        // "id, host and port".
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return out;
}

bool skippedAsOwn(const PeerLineFault& fault, int ownId)
{
    // The id counts only when the line had a usable one, so noId is tested first.
    return !fault.noId && fault.id == ownId;
}

}

std::vector<std::string> peerLineWarnings(const NodeConfig& config)
{
    std::vector<std::string> lines;
    for(const auto& fault : config.peerLineFaults)
    {
        if(skippedAsOwn(fault, config.ownId))
        {
            continue;
        }
        lines.push_back(warning + "line " + std::to_string(fault.line) +
                        " of local.cfg is a peer line with no usable " + missingFields(fault) +
                        "; the node tries it as it is: write a peer as ID:HOST:PORT (a port from 1 to 65535), "
                        "or start the line with # to make it a comment\n");
    }
    // The list may hold fewer faults than were counted. With 12 counted and 8 listed, the line
    // speaks of 4 more. The comparison also keeps the unsigned subtraction from wrapping. Faults
    // skipped above as the node's own are in the list, so they are not part of the rest.
    if(config.peerLineFaultCount > config.peerLineFaults.size())
    {
        lines.push_back(warning + std::to_string(config.peerLineFaultCount - config.peerLineFaults.size()) +
                        " more peer lines of local.cfg have no usable id, host or port\n");
    }
    return lines;
}

std::string listenPortWarning(const std::string& host, int chosenPort)
{
    // With 0 no port has been chosen yet, so the text says "would listen"; with 40001, say, it
    // names that port as the system's choice.
    const std::string where = chosenPort == 0 ? "would listen on " + printable(host) + " on a port the system picks"
                                              : "listens on " + printable(host) + " port " +
                                                    std::to_string(chosenPort) + ", which the system chose";
    return warning + "the host line of local.cfg gives no port (its port reads as 0), so the node " + where +
           " and peers do not know: give a port from 1 to 65535 after the last ':'\n";
}

std::vector<std::string> iceSettingsWarnings(const std::shared_ptr<Ice::Properties>& properties, Transport transport)
{
    std::vector<std::string> lines;
    if(transport == Transport::ssl)
    {
        // Ice returns an empty string for a property that is not set, so a missing and an empty
        // IceSSL.CAs are warned about alike.
        if(properties->getProperty("IceSSL.CAs").empty())
        {
            lines.push_back(warning + "TLS without IceSSL.CAs: no authority is named to check peers' certificates "
                                      "against, so the group is not limited to certificates of its own authority; "
                                      "name the group's authority certificate in IceSSL.CAs\n");
        }
        // The default of 2 stands in when the property is not set, so only a value that reads as 0
        // brings the warning. Both TLS warnings can appear together.
        if(properties->getPropertyAsIntWithDefault("IceSSL.VerifyPeer", 2) == 0)
        {
            lines.push_back(warning + "IceSSL.VerifyPeer=0: the node checks no certificate of the peers it calls or "
                                      "that call it, so anyone can join the group over TLS; set IceSSL.VerifyPeer=2 "
                                      "(IceSSL's default)\n");
        }
    }
    return lines;
}

std::string unreadSettingsFileWarning(const std::string& directory, const std::string& name)
{
    // Name and directory come from the file system and may hold any characters, so both go through
    // printable before they join the line.
    return warning + printable(name) + " in " + printable(directory) +
           " is not read: the node reads the Ice settings files that ICE_CONFIG names (the service names its "
           "directory's ice.cfg there); rename the file or name it in ICE_CONFIG\n";
}

}
