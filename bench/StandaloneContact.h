#pragma once

#include "ContactI.h"
#include "ContactList.h"
#include "GroupPolicy.h"
#include "ServantReports.h"
#include "StandardStreams.h"

namespace collab
{

// What a node's servant works with, for a servant outside a node: an open group's policy, a
// contact list of its own, the standard streams and reports to standard error.
struct StandaloneContactParts
{
    StandardStreams streams;
    ContactList contacts{streams.reports()};
    GroupPolicy policy;
    ServantReports reports{streams.reports()};
};

// The node's servant with the parts it works with in one object, which live as long as it.
class StandaloneContact : private StandaloneContactParts, public ContactI
{
public:
    StandaloneContact() : ContactI(contacts, policy, reports, streams) {}
};

}
