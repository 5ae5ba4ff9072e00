// The one line that says how a node runs.

#include "ModeLine.h"

namespace collab
{

namespace
{

std::string groupText(const GroupSettings& group)
{
    const std::string kind = group.closedGroup ? "closed group" : "open group";
    if(group.transport == Transport::ssl)
    {
        return kind + " over TLS";
    }
    return kind + (group.closedGroup ? " over TCP" : " over TCP and UDP");
}

std::string listenText(const ModeFacts& facts, bool check)
{
    const std::string where = facts.ownHost + " port " + std::to_string(facts.ownPort);
    if(!check)
    {
        return "listens on " + where;
    }
    return "would listen on " + where + (facts.ownPort == 0 ? " (a port the system picks)" : "");
}

}

std::string adminEndpointOf(Ice::Properties& properties)
{
    const std::string endpoints = properties.getProperty("Ice.Admin.Endpoints");
    if(endpoints.empty() || properties.getPropertyAsIntWithDefault("Ice.Admin.Enabled", 1) <= 0)
    {
        return std::string();
    }
    return endpoints;
}

std::string modeLine(const ModeFacts& facts, bool check)
{
    std::string settings = facts.iceConfig.empty() ? std::string() : "ICE_CONFIG=" + facts.iceConfig;
    if(!facts.commandLineConfig.empty())
    {
        settings += (settings.empty() ? "" : " and ") + std::string("--Ice.Config=") + facts.commandLineConfig;
    }
    settings = settings.empty() ? std::string("no settings file, ICE_CONFIG is not set") : "settings from " + settings;
    if(facts.identityFromSettings)
    {
        settings += "; identity and peers from Collab.Self and Collab.Peer.ID";
    }
    const std::string admin =
        facts.adminEndpoint.empty() ? std::string("no admin endpoint") : "admin endpoint " + facts.adminEndpoint;
    const std::string entries = "at most " + std::to_string(facts.group.maxEntries) + " announced entries, " +
                                std::to_string(facts.group.maxEntriesPerHost) + " per host";
    const std::string perContact =
        facts.group.oneEntryPerContact ? "one entry per contact" : "an entry per announcement";
    return "collab-node: node " + std::to_string(facts.ownId) + " " + listenText(facts, check) + ": " + settings +
           "; " + groupText(facts.group) + "; " + admin + "; " + entries + "; " + perContact + "\n";
}

}
