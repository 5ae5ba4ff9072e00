// The node's counts, served as an admin facet.

#pragma once

#include "ContactList.h"
#include "GroupPolicy.h"

#include <Ice/Ice.h>

namespace collab
{

// The admin facet under which the node serves its own counts.
constexpr const char* countsFacetName = "CollabCounts";

// A read-only admin facet with the node's counts in the form of Ice's Properties facet, so that
// any Ice admin client reads them without more Slice:
//   Received.Printed, Received.Dropped        values printed, and dropped by the group's checks
//   Calls.InFlight, Calls.InFlight.Peak       calls to the contacts not ended yet, and the most ever
//   Contacts.Count, Contacts.Listed           contacts in the list, and those listed below
//   Contact.N.Name                            the contact as the node's reports name it
//   Contact.N.Sent                            values it was sent
//   Contact.N.PassedOver.Backoff, .Bound      values passed over in its back-off, at its bound
// N counts from 1. At most maxListedContacts are listed, in at most maxReplyBytes of keys and
// values, so that a reply stays well within Ice's message size whatever names peers announced.
class CountsAdmin : public Ice::PropertiesAdmin
{
public:
    static constexpr std::size_t maxListedContacts = 1000;
    static constexpr std::size_t maxReplyBytes = 512 * 1024;

    CountsAdmin(const ContactList& contacts, const GroupPolicy& policy);

    std::string getProperty(std::string key, const Ice::Current&) override;
    Ice::PropertyDict getPropertiesForPrefix(std::string prefix, const Ice::Current&) override;
    // Refused: the counts are the node's own.
    void setProperties(Ice::PropertyDict, const Ice::Current&) override;

    // The counts as they are now.
    Ice::PropertyDict counts() const;

private:
    const ContactList& _contacts;
    const GroupPolicy& _policy;
};

}
