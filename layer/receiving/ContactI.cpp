// The servant that other nodes call: it prints their values and lists their announcements.

#include "ContactI.h"

#include "AnnouncedProxy.h"
#include "AnnouncementRefusal.h"
#include "Broadcast.h"
#include "CertifiedIds.h"
#include "ContactList.h"
#include "GroupPolicy.h"
#include "MemberIds.h"
#include "PrintingReceiver.h"
#include "ServantReports.h"
#include "StandardStreams.h"
#include "collab/Receiver.h"

#include <algorithm>

namespace collab
{

namespace
{
// The reason of an event that has none.
const std::string noReason;
}

// Why an announcement is refused: the report's words, the reason the caller's exception gives,
// and what only the report adds.
struct ContactI::Refusal
{
    ServantReports::Refusal kind;
    std::string report;
    std::string reason;
    std::string detail = std::string();
};

ContactI::ContactI(ContactList& contacts, GroupPolicy& policy, ServantReports& reports,
                   std::shared_ptr<Receiver> receiver, std::shared_ptr<const MemberIds> memberIds)
    : _contacts(contacts), _policy(policy), _reports(reports), _receiver(std::move(receiver)),
      _memberIds(std::move(memberIds))
{
}

ContactI::ContactI(ContactList& contacts, GroupPolicy& policy, ServantReports& reports, StandardStreams& streams)
    : ContactI(contacts, policy, reports, std::make_shared<PrintingReceiver>(streams, policy))
{
}

bool ContactI::senderChecked(int senderId, const Ice::Current& current)
{
    if(!_policy.settings().closedGroup)
    {
        return true;
    }
    const std::string host = callerHost(current);
    if(_policy.valueAccepted(host, certifiedIds(current), senderId))
    {
        return true;
    }
    _policy.countDropped();
    _reports.droppedValue(host, senderId);
    return false;
}

void ContactI::refuse(const Refusal& refusal, const std::string& host)
{
    _reports.refusedAnnouncement(refusal.kind, host, refusal.report, refusal.detail);
    throw announcementRefused(refusal.reason);
}

int ContactI::announcedId(const mirvek::net::ContactPrxPtr& entry, const std::vector<int>& certified) const
{
    const int configured = _memberIds ? _memberIds->idOf(entry) : -1;
    if(configured >= 0)
    {
        return configured;
    }
    // The group's rules accepted the certificate for this host: one id it binds is the member's.
    return _policy.settings().closedGroup && certified.size() == 1 ? certified.front() : -1;
}

void ContactI::announced(ContactStream& stream, int id, const std::vector<int>& certified)
{
    stream.learnMemberId(id);
    const int member = stream.memberId();
    _receiver->memberEvent(MemberEvent(MemberEvent::Kind::Announced, member, stream.name(), noReason, 0));
    // In an open group anyone may announce any proxy, and so end its back-off: the contact's
    // bounds of calls in flight still hold. In a closed group the rules prove only that a member
    // at the proxy's host announced it, which may be another member of that host; so only the
    // member whose certificate binds the contact's id ends its back-off.
    if(_policy.settings().closedGroup &&
       (member < 0 || std::find(certified.begin(), certified.end(), member) == certified.end()))
    {
        return;
    }
    reportTroubleChange(_contacts.ends(), stream, stream.endBackoff());
}

void ContactI::receiveMatrix(mirvek::net::Matrix matrix, int tag, int senderId, const Ice::Current& current)
{
    // Outside the group's members a matrix is dropped without a report or a count, as nothing
    // of the node's own output tells of matrices.
    if(_policy.settings().closedGroup && !_policy.valueAccepted(callerHost(current), certifiedIds(current), senderId))
    {
        return;
    }
    _receiver->receiveMatrix(matrix, tag, senderId);
}

void ContactI::receiveDouble(double value, int tag, int senderId, const Ice::Current& current)
{
    if(senderChecked(senderId, current))
    {
        _receiver->receiveDouble(value, tag, senderId);
    }
}

void ContactI::receiveInt(int value, int tag, int senderId, const Ice::Current& current)
{
    if(senderChecked(senderId, current))
    {
        _receiver->receiveInt(value, tag, senderId);
    }
}

void ContactI::receiveString(std::string value, int tag, int senderId, const Ice::Current& current)
{
    if(senderChecked(senderId, current))
    {
        _receiver->receiveString(value, tag, senderId);
    }
}

void ContactI::announce(mirvek::net::ContactPrxPtr contact, const Ice::Current& current)
{
    // A null proxy would be an entry that every later send fails at.
    if(!contact)
    {
        return;
    }
    const std::string host = callerHost(current);
    const std::string bounded = refusalOf(contact, _policy.settings().transport);
    if(!bounded.empty())
    {
        refuse({ServantReports::Refusal::Proxy, "refused the announcement of a proxy with " + bounded, bounded}, host);
    }
    const auto certified = certifiedIds(current);
    const auto ruled = _policy.announceRefusal(host, certified, contact);
    if(!ruled.reason.empty())
    {
        refuse(
            {ServantReports::Refusal::Rules, "refused the announcement of " + ruled.reason, ruled.reason, ruled.detail},
            host);
    }
    const auto entry = withNodeDefaults(contact, current.adapter ? current.adapter->getCommunicator() : nullptr);
    if(!entry)
    {
        const std::string unread = "a text that does not read back as a proxy";
        refuse({ServantReports::Refusal::Proxy, "refused the announcement of a proxy with " + unread, unread}, host);
    }
    const bool oneEntry = _policy.settings().oneEntryPerContact;
    const int id = announcedId(entry, certified);
    // A contact already listed (a member that restarted) keeps its entries as they are.
    if(oneEntry)
    {
        if(const auto listed = _contacts.streamOf(entry))
        {
            announced(*listed, id, certified);
            return;
        }
    }
    const auto admission = _policy.admitEntry(host);
    if(admission == GroupPolicy::Admission::HostFull)
    {
        const std::string bound = std::to_string(_policy.settings().maxEntriesPerHost);
        refuse({ServantReports::Refusal::HostFull,
                "refused an announcement beyond the " + bound + " entries one host may add (Collab.MaxEntriesPerHost)",
                "this host has added " + bound + " entries, the most one host may add"},
               host);
    }
    if(admission == GroupPolicy::Admission::AllFull)
    {
        const std::string bound = std::to_string(_policy.settings().maxEntries);
        refuse(
            {ServantReports::Refusal::AllFull,
             "refused an announcement beyond the " + bound + " entries all hosts together may add (Collab.MaxEntries)",
             "announcements have added " + bound + " entries, the most this node holds"},
            host);
    }
    // The stream the contact's entries share; with one entry per contact, another announcement
    // of it may have appended it meanwhile.
    std::shared_ptr<ContactStream> stream;
    if(oneEntry)
    {
        _contacts.appendNewContact(entry);
        stream = _contacts.streamOf(entry);
    }
    else
    {
        stream = _contacts.append(entry);
    }
    if(stream)
    {
        announced(*stream, id, certified);
    }
}

}
