#include "GroupPolicy.h"

#include "OwnAddress.h"
#include "SettingsError.h"
#include "StandardStreams.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace collab
{

namespace
{

bool readFlag(const std::shared_ptr<Ice::Properties>& properties, const std::string& name)
{
    const std::string value = properties->getPropertyWithDefault(name, "0");
    if(value != "0" && value != "1")
    {
        throw SettingsError(name + " is \"" + value + "\": set it to 0 (the default) or 1");
    }
    return value == "1";
}

std::size_t readPositive(const std::shared_ptr<Ice::Properties>& properties, const std::string& name,
                         std::size_t fallback)
{
    const std::string value = properties->getProperty(name);
    if(value.empty())
    {
        return fallback;
    }
    if(value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) == 0)
    {
        throw SettingsError(name + " is \"" + value + "\": set it to a whole number from 1 to 999999999");
    }
    return std::stoul(value);
}

}

std::set<std::string> addressesOf(const std::string& host)
{
    std::set<std::string> out;
    const std::string numeric = canonicalAddress(host);
    if(!numeric.empty())
    {
        out.insert(numeric);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if(getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
    {
        return out;
    }
    for(auto* a = found; a; a = a->ai_next)
    {
        char text[INET6_ADDRSTRLEN] = "";
        const void* raw = a->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, raw, text, sizeof text))
        {
            out.insert(canonicalAddress(text));
        }
    }
    freeaddrinfo(found);
    return out;
}

namespace
{

// The IP part of an endpoint's information (an ssl endpoint's lies underneath), or null.
std::shared_ptr<Ice::IPEndpointInfo> ipInfo(std::shared_ptr<Ice::EndpointInfo> info)
{
    for(; info; info = info->underlying)
    {
        if(auto ip = std::dynamic_pointer_cast<Ice::IPEndpointInfo>(info))
        {
            return ip;
        }
    }
    return nullptr;
}

}

GroupSettings readGroupSettings(const std::shared_ptr<Ice::Properties>& properties)
{
    GroupSettings settings;
    settings.maxEntries = readPositive(properties, "Collab.MaxEntries", GroupSettings::defaultMaxEntries);
    settings.maxEntriesPerHost =
        readPositive(properties, "Collab.MaxEntriesPerHost", GroupSettings::defaultMaxEntriesPerHost);
    settings.closedGroup = readFlag(properties, "Collab.ClosedGroup");
    settings.oneEntryPerContact = readFlag(properties, "Collab.OneEntryPerContact");
    settings.transport = transportFrom(properties);
    return settings;
}

GroupSettings applyGroupSettings(const std::shared_ptr<Ice::Properties>& properties, GroupPolicy& policy,
                                 std::string& ownHost, const std::vector<PeerEntry>& peers)
{
    const GroupSettings settings = readGroupSettings(properties);
    policy.configure(settings, peers);
    if(settings.closedGroup && properties->getProperty("Ice.Default.SourceAddress").empty())
    {
        const std::string source = callingAddress(ownHost, policy.memberHosts());
        if(!source.empty())
        {
            properties->setProperty("Ice.Default.SourceAddress", source);
            ownHost = source;
        }
    }
    prepareTransport(settings.transport, properties);
    return settings;
}

std::string canonicalAddress(const std::string& text)
{
    unsigned char raw[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN] = "";
    if(inet_pton(AF_INET, text.c_str(), raw) == 1)
    {
        return inet_ntop(AF_INET, raw, out, sizeof out) ? out : "";
    }
    if(inet_pton(AF_INET6, text.c_str(), raw) == 1)
    {
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if(std::memcmp(raw, mapped, sizeof mapped) == 0)
        {
            return inet_ntop(AF_INET, raw + 12, out, sizeof out) ? out : "";
        }
        return inet_ntop(AF_INET6, raw, out, sizeof out) ? out : "";
    }
    return "";
}

void GroupPolicy::configure(const GroupSettings& settings, const std::vector<PeerEntry>& peers)
{
    _settings = settings;
    _hostsOfId.clear();
    _memberHosts.clear();
    if(!settings.closedGroup)
    {
        return;
    }
    std::map<std::string, std::set<std::string>> resolved;
    for(const auto& peer : peers)
    {
        auto it = resolved.find(peer.host);
        if(it == resolved.end())
        {
            it = resolved.emplace(peer.host, addressesOf(peer.host)).first;
            if(it->second.empty())
            {
                reportLine("collab-node: the host " + peer.host + " of peer " + std::to_string(peer.id) +
                           " in local.cfg is no address and does not resolve; the closed group accepts nothing "
                           "from it\n");
            }
        }
        _hostsOfId[peer.id].insert(it->second.begin(), it->second.end());
        _memberHosts.insert(it->second.begin(), it->second.end());
    }
}

std::string GroupPolicy::announceRefusal(const std::string& callerAddress, const std::vector<int>& certifiedIds,
                                         const mirvek::net::ContactPrxPtr& contact) const
{
    const auto endpoints = contact->ice_getEndpoints();
    if(_settings.transport == Transport::ssl)
    {
        for(const auto& endpoint : endpoints)
        {
            const auto info = endpoint->getInfo();
            if(!info->datagram() && !info->secure())
            {
                const std::string text = endpoint->toString();
                return "a proxy with a plain " + text.substr(0, text.find(' ')) +
                       " endpoint, where the group speaks TLS";
            }
        }
    }
    if(!_settings.closedGroup)
    {
        return std::string();
    }
    const std::string caller = canonicalAddress(callerAddress);
    if(caller.empty() || _memberHosts.count(caller) == 0)
    {
        return "a caller that is no host of local.cfg";
    }
    if(!certifiedIds.empty() && std::none_of(certifiedIds.begin(), certifiedIds.end(),
                                             [&](int id)
                                             {
                                                 auto it = _hostsOfId.find(id);
                                                 return it != _hostsOfId.end() && it->second.count(caller) > 0;
                                             }))
    {
        return "a certificate whose node id local.cfg does not give to that host";
    }
    bool anyStream = false;
    for(const auto& endpoint : endpoints)
    {
        const auto info = endpoint->getInfo();
        const auto ip = ipInfo(info);
        if(!ip || canonicalAddress(ip->host) != caller)
        {
            return "a proxy that names another host than the caller";
        }
        anyStream = anyStream || !info->datagram();
    }
    if(!anyStream)
    {
        return "a proxy without a stream endpoint";
    }
    return std::string();
}

GroupPolicy::Admission GroupPolicy::admitEntry(const std::string& callerAddress)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _entriesOfHost.find(callerAddress);
    if(it != _entriesOfHost.end() && it->second >= _settings.maxEntriesPerHost)
    {
        return Admission::HostFull;
    }
    // Checked before a host is added to the map, so that hosts beyond the bound cost nothing.
    if(_entries >= _settings.maxEntries)
    {
        return Admission::AllFull;
    }
    if(it == _entriesOfHost.end())
    {
        it = _entriesOfHost.emplace(callerAddress, 0).first;
    }
    ++it->second;
    ++_entries;
    return Admission::Admitted;
}

bool GroupPolicy::valueAccepted(const std::string& callerAddress, const std::vector<int>& certifiedIds,
                                int senderId) const
{
    if(!_settings.closedGroup)
    {
        return true;
    }
    if(!certifiedIds.empty() && std::find(certifiedIds.begin(), certifiedIds.end(), senderId) == certifiedIds.end())
    {
        return false;
    }
    auto it = _hostsOfId.find(senderId);
    return it != _hostsOfId.end() && it->second.count(canonicalAddress(callerAddress)) > 0;
}

}
