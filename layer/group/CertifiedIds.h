// The node ids that a caller's TLS certificate binds.

#pragma once

#include <Ice/Ice.h>

#include <string>
#include <vector>

namespace collab
{

// The node ids that the caller's certificate binds: each subject common name or DNS
// subjectAltName of the form "collab-node-ID". Empty for a plain connection, a certificate
// that IceSSL did not verify, or one that names no id.
std::vector<int> certifiedIds(const Ice::Current& current);

// Ids for a report line: "id 3", "ids 2 and 3", "ids 1, 2 and 3"; at most a few, then how many
// more.
std::string idsText(const std::vector<int>& ids);

// The id in a name "collab-node-ID" (ID decimal, no sign or leading zero), or false.
bool idOfCertificateName(const std::string& name, int& id);

}
