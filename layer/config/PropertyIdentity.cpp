// The node's identity and peers given as Ice properties.

#include "PropertyIdentity.h"

#include "Printable.h"
#include "SettingsError.h"

#include "HostAddresses.h"

#include <algorithm>
#include <climits>

namespace collab
{

namespace
{

const std::string selfName = "Collab.Self";
const std::string peerPrefix = "Collab.Peer.";

// At most nine digits, so the largest, 999999999, fits an int and std::stoi cannot overflow. Signs
// and blanks are refused; leading zeros are allowed.
bool isNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

[[noreturn]] void refuse(const std::string& name, const std::string& value, const std::string& form)
{
    throw SettingsError(ErrorKind::Setting, name,
                        name + " is \"" + printable(value) + "\": write it as " + form +
                            " with a numeric address and a port from 1 to 65535");
}

// HOST:PORT at the end of the setting's whole value, split at the last colon so that an IPv6
// address needs no brackets.
PeerEntry addressOf(const std::string& name, const std::string& whole, std::size_t start, const std::string& form)
{
    // For "::1:4061" the last colon gives host "::1" and port "4061". The whole value is kept for
    // the message, so that a refused self setting is shown with its id.
    const std::string value = whole.substr(start);
    const auto colon = value.rfind(':');
    if(colon == std::string::npos)
    {
        refuse(name, whole, form);
    }
    PeerEntry entry;
    entry.host = value.substr(0, colon);
    const std::string port = value.substr(colon + 1);
    // The order matters: std::stoi runs only on a port that isNumber() has accepted.
    if(!isNumericAddress(entry.host) || !isNumber(port) || std::stoi(port) < 1 || std::stoi(port) > 65535)
    {
        refuse(name, whole, form);
    }
    entry.port = std::stoi(port);
    return entry;
}

}

bool isIdentityName(const std::string& name)
{
    // The prefix comparison comes first, so substr() never starts beyond the end of a shorter
    // name.
    return name == selfName ||
           (name.compare(0, peerPrefix.size(), peerPrefix) == 0 && isNumber(name.substr(peerPrefix.size())));
}

bool givesIdentity(const std::shared_ptr<Ice::Properties>& properties)
{
    // Any name under the peer prefix counts here, even one whose ID is not a number.
    return !properties->getProperty(selfName).empty() || !properties->getPropertiesForPrefix(peerPrefix).empty();
}

// Expects givesIdentity() to hold for these properties: when self is empty, the error names the
// first peer setting, so there must be one.
NodeConfig identityFromProperties(const std::shared_ptr<Ice::Properties>& properties)
{
    const std::string self = properties->getProperty(selfName);
    const auto peers = properties->getPropertiesForPrefix(peerPrefix);
    if(self.empty())
    {
        throw SettingsError(ErrorKind::Setting, peers.begin()->first,
                            peers.begin()->first + " is set but " + selfName + " is not: set " + selfName +
                                "=ID:HOST:PORT for this node");
    }
    const std::string selfForm = "ID:HOST:PORT (such as 1:10.0.0.1:4061)";
    // The first colon ends the id, as later ones may belong to an IPv6 host: "1:::1:4061" is id 1
    // and address "::1:4061".
    const auto colon = self.find(':');
    if(colon == std::string::npos || !isNumber(self.substr(0, colon)))
    {
        refuse(selfName, self, selfForm);
    }
    NodeConfig config;
    config.ownId = std::stoi(self.substr(0, colon));
    const PeerEntry own = addressOf(selfName, self, colon + 1, selfForm);
    config.ownHost = own.host;
    config.ownPort = own.port;
    // Marks the result as a fully read configuration with a host line, so requireUsable() accepts
    // it like one from local.cfg.
    config.fileFound = true;
    config.hostLineSeen = true;
    config.fileState = ConfigFileState::Read;
    for(const auto& property : peers)
    {
        if(!isIdentityName(property.first))
        {
            continue; // not a peer's name: refused with the other unknown names
        }
        PeerEntry peer = addressOf(property.first, property.second, 0, "HOST:PORT (such as 10.0.0.2:4062)");
        peer.id = std::stoi(property.first.substr(peerPrefix.size()));
        // Ids are compared as numbers, so "01" also matches own id 1. The entry's address has been
        // checked by then, so a malformed one is refused even for the node itself.
        if(peer.id != config.ownId)
        {
            config.peers.push_back(peer);
        }
    }
    // The properties come in text order, which puts "10" before "2"; this sorts by number. Equal
    // ids, as from "2" and "02", both stay, in name order.
    std::stable_sort(config.peers.begin(), config.peers.end(),
                     [](const PeerEntry& a, const PeerEntry& b) { return a.id < b.id; });
    return config;
}

}
