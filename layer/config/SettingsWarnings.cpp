// Warnings about settings that are taken as they are but are likely mistakes.

#include "SettingsWarnings.h"
#include "Printable.h"

#include "ContactList.h"
#include "GroupSettings.h"

#include <algorithm>
#include <cctype>

namespace collab
{

namespace
{

const std::string warning = "collab-node: warning: ";

std::string knownList()
{
    std::string out;
    for(const auto& setting : knownGroupSettings())
    {
        out += (out.empty() ? "" : ", ") + setting.name;
    }
    return out;
}

bool isKnownSetting(const std::string& name)
{
    const auto known = knownGroupSettings();
    return std::any_of(known.begin(), known.end(), [&](const KnownSetting& setting) { return setting.name == name; });
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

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
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    return out;
}

bool skippedAsOwn(const PeerLineFault& fault, int ownId)
{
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
    if(config.peerLineFaultCount > config.peerLineFaults.size())
    {
        lines.push_back(warning + std::to_string(config.peerLineFaultCount - config.peerLineFaults.size()) +
                        " more peer lines of local.cfg have no usable id, host or port\n");
    }
    return lines;
}

std::string listenPortWarning(const std::string& host, int chosenPort)
{
    const std::string where = chosenPort == 0 ? "would listen on " + printable(host) + " on a port the system picks"
                                              : "listens on " + printable(host) + " port " +
                                                    std::to_string(chosenPort) + ", which the system chose";
    return warning + "the host line of local.cfg gives no port (its port reads as 0), so the node " + where +
           " and peers do not know: give a port from 1 to 65535 after the last ':'\n";
}

std::vector<std::string> iceSettingsWarnings(const std::shared_ptr<Ice::Properties>& properties, Transport transport)
{
    std::vector<std::string> lines;
    for(const auto& property : properties->getPropertiesForPrefix(""))
    {
        const std::string& name = property.first;
        if(lowered(name).compare(0, 7, "collab.") != 0 || isKnownSetting(name))
        {
            continue;
        }
        lines.push_back(warning + printable(name) +
                        " is no setting of this node and has no effect; the known ones are " + knownList() + "\n");
    }
    if(transport == Transport::ssl)
    {
        if(properties->getProperty("IceSSL.CAs").empty())
        {
            lines.push_back(warning + "TLS without IceSSL.CAs: no authority is named to check peers' certificates "
                                      "against, so the group is not limited to certificates of its own authority; "
                                      "name the group's authority certificate in IceSSL.CAs\n");
        }
        if(properties->getPropertyAsIntWithDefault("IceSSL.VerifyPeer", 2) == 0)
        {
            lines.push_back(warning + "IceSSL.VerifyPeer=0: the node checks no certificate of the peers it calls or "
                                      "that call it, so anyone can join the group over TLS; set IceSSL.VerifyPeer=2 "
                                      "(IceSSL's default)\n");
        }
    }
    return lines;
}

}
