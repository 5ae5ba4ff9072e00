// The servant that other nodes call: it prints their values and lists their announcements.

#pragma once

#include <ICELayer.h>

#include <memory>
#include <string>
#include <vector>

namespace collab
{

class ContactList;
class ContactStream;
class GroupPolicy;
class MemberIds;
class Receiver;
class ServantReports;
class StandardStreams;

// The node's Contact object: hands what other nodes send to its receiver, under the group's
// rules, and adds announced nodes to the contact list it was given, telling the receiver of
// each (with the member's id from the configured peers, when given, or a closed group's
// certificate). The list, the policy and the reports belong to the layer that made it and
// outlive its adapter; it shares the receiver and the ids.
class ContactI : public mirvek::net::Contact
{
public:
    ContactI(ContactList& contacts, GroupPolicy& policy, ServantReports& reports, std::shared_ptr<Receiver> receiver,
             std::shared_ptr<const MemberIds> memberIds = nullptr);
    // With the node's printing receiver on the given streams.
    ContactI(ContactList& contacts, GroupPolicy& policy, ServantReports& reports, StandardStreams& streams);

    void receiveMatrix(mirvek::net::Matrix matrix, int tag, int senderId, const Ice::Current&) override;
    void receiveDouble(double value, int tag, int senderId, const Ice::Current&) override;
    void receiveInt(int value, int tag, int senderId, const Ice::Current&) override;
    void receiveString(std::string value, int tag, int senderId, const Ice::Current&) override;
    void announce(mirvek::net::ContactPrxPtr contact, const Ice::Current&) override;

private:
    struct Refusal;

    // Whether the group's rules let the value through; a dropped one is counted and reported.
    bool senderChecked(int senderId, const Ice::Current& current);
    // Reports the refusal once as its kind allows and refuses the announcement with an
    // exception to the caller.
    [[noreturn]] void refuse(const Refusal& refusal, const std::string& host);
    // The id of the member behind an accepted announcement, or -1.
    int announcedId(const mirvek::net::ContactPrxPtr& entry, const std::vector<int>& certified) const;
    // Tells of an accepted announcement of the stream's contact and, when the announcement
    // proves it is that member's own, ends the contact's back-off.
    void announced(ContactStream& stream, int id, const std::vector<int>& certified);

    ContactList& _contacts;
    GroupPolicy& _policy;
    ServantReports& _reports;
    const std::shared_ptr<Receiver> _receiver;
    const std::shared_ptr<const MemberIds> _memberIds;
};

}
