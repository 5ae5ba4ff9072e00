// The node's identity and peers given as Ice properties, as a deployment engine such as IceGrid
// writes them: Collab.Self=ID:HOST:PORT and one Collab.Peer.ID=HOST:PORT per member.

#pragma once

#include "ConfigReader.h"

#include <Ice/Ice.h>

#include <memory>
#include <string>

namespace collab
{

// Whether the properties give Collab.Self or any Collab.Peer.ID.
bool givesIdentity(const std::shared_ptr<Ice::Properties>& properties);

// Whether name is Collab.Self or Collab.Peer.ID with ID a number, spelt exactly so.
bool isIdentityName(const std::string& name);

// The identity and peers the properties give, in the order of the peers' ids; a peer with the
// node's own id is left out, as in local.cfg. Hosts must be numeric addresses and ports from 1 to
// 65535. Throws SettingsError (kind Setting, the property as subject) for a value that is not so,
// and for peers without Collab.Self.
NodeConfig identityFromProperties(const std::shared_ptr<Ice::Properties>& properties);

}
