// The group's rules: whose announcements and values the node takes.

#include "GroupPolicy.h"

#include "AnnouncementRefusal.h"
#include "CertifiedIds.h"
#include "HostAddresses.h"

#include <algorithm>

namespace collab
{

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

// Rebuilds both address maps from nothing, so a second call keeps no host of the first, while the
// entry counts stay. The mutex guards only those counts, so this must be done before other threads
// ask for decisions.
std::vector<std::string> GroupPolicy::configure(const GroupSettings& settings, const std::vector<PeerEntry>& peers)
{
    std::vector<std::string> reports;
    _settings = settings;
    _hostsOfId.clear();
    _memberHosts.clear();
    if(!settings.closedGroup)
    {
        return reports;
    }
    // Remembers the addresses by host text, so a host on several peer lines is resolved, and
    // reported if that fails, only once.
    std::map<std::string, std::set<std::string>> resolved;
    for(const auto& peer : peers)
    {
        auto it = resolved.find(peer.host);
        if(it == resolved.end())
        {
            it = resolved.emplace(peer.host, addressesOf(peer.host)).first;
            if(it->second.empty())
            {
                reports.push_back("collab-node: the host " + peer.host + " of peer " + std::to_string(peer.id) +
                                  " in local.cfg is no address and does not resolve; the closed group accepts nothing "
                                  "from it\n");
            }
        }
        // Lines with the same id add up their addresses. An unresolved host adds none, so an id
        // with no other host matches no caller.
        _hostsOfId[peer.id].insert(it->second.begin(), it->second.end());
        _memberHosts.insert(it->second.begin(), it->second.end());
    }
    return reports;
}

// Checks the caller's address first, then its certificate, then the proxy's endpoints, and returns
// the first reason found. The later checks rely on the caller being a known member.
GroupPolicy::AnnounceRefusal GroupPolicy::announceRefusal(const std::string& callerAddress,
                                                          const std::vector<int>& certifiedIds,
                                                          const mirvek::net::ContactPrxPtr& contact) const
{
    if(!_settings.closedGroup)
    {
        return {};
    }
    const std::string caller = canonicalAddress(callerAddress);
    if(caller.empty() || _memberHosts.count(caller) == 0)
    {
        return {callerNotMemberReason};
    }
    // One matching id is enough: if local.cfg gives the address ids 1 and 2, a certificate for 2
    // and 5 passes and one for 5 alone does not. Without certified ids the address alone decides.
    if(!certifiedIds.empty() && std::none_of(certifiedIds.begin(), certifiedIds.end(),
                                             [&](int id)
                                             {
                                                 auto it = _hostsOfId.find(id);
                                                 return it != _hostsOfId.end() && it->second.count(caller) > 0;
                                             }))
    {
        return {certificateOfAnotherIdReason, "the certificate is for " + idsText(certifiedIds) +
                                                  ", local.cfg gives that host " + idsText(idsOfHost(caller))};
    }
    bool anyStream = false;
    for(const auto& endpoint : contact->ice_getEndpoints())
    {
        const auto info = endpoint->getInfo();
        const auto ip = ipInfo(info);
        // Datagram endpoints must name the caller too, and an endpoint without an IP part is
        // refused here.
        if(!ip || canonicalAddress(ip->host) != caller)
        {
            return {proxyOfAnotherHostReason};
        }
        anyStream = anyStream || !info->datagram();
    }
    // Also the answer for a proxy without endpoints, for which the loop above does nothing.
    if(!anyStream)
    {
        return {proxyWithoutStreamReason};
    }
    return {};
}

// Expects the address in canonical form, as announceRefusal passes it; the ids come out in
// ascending order.
std::vector<int> GroupPolicy::idsOfHost(const std::string& address) const
{
    std::vector<int> ids;
    for(const auto& entry : _hostsOfId)
    {
        if(entry.second.count(address) > 0)
        {
            ids.push_back(entry.first);
        }
    }
    return ids;
}

// Tests and counts under one lock, so two announcements at once cannot both take the last place.
// The counts only ever rise.
GroupPolicy::Admission GroupPolicy::admitEntry(const std::string& callerAddress)
{
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _entriesOfHost.find(callerAddress);
    // The host's own bound comes first, so a full host is told HostFull even when the total is
    // used up as well. With a bound of 2, its third entry is the first refused.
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
        // The zero is raised at once below, under the same lock, so no host stays in the map
        // without an entry.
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
    // The certificate only narrows what the address allows: a caller certified for 2 may not send
    // as 3 even from an address that has both ids, and certified ids never replace the address
    // check below.
    if(!certifiedIds.empty() && std::find(certifiedIds.begin(), certifiedIds.end(), senderId) == certifiedIds.end())
    {
        return false;
    }
    auto it = _hostsOfId.find(senderId);
    return it != _hostsOfId.end() && it->second.count(canonicalAddress(callerAddress)) > 0;
}

}
