#include "ContactI.h"

#include "AnnouncedProxy.h"
#include "CollabLayer.h"
#include "GroupPolicy.h"
#include "LineWriter.h"
#include "OncePerHost.h"

#include <atomic>
#include <sstream>

namespace collab
{

namespace
{

// Whether the group's rules let the value be printed; a dropped one is counted and reported once
// per host.
bool senderChecked(int senderId, const Ice::Current& current)
{
    auto& policy = GroupPolicy::node();
    if(!policy.settings().closedGroup)
    {
        return true;
    }
    const std::string host = callerHost(current);
    if(policy.valueAccepted(host, certifiedIds(current), senderId))
    {
        return true;
    }
    policy.countDropped();
    static OncePerHost reported;
    if(reported.first(host))
    {
        reportLine("collab-node: dropped a value from " + printable(host) + " that claims sender " +
                   std::to_string(senderId) + ", which local.cfg does not give to that host or its certificate" +
                   "; later ones from that host are dropped without a report\n");
    }
    return false;
}

// Refuses the announcement with an exception to the caller, and reports it once per host.
[[noreturn]] void refuse(OncePerHost& reported, const std::string& host, const std::string& report,
                         const std::string& reason)
{
    if(reported.first(host))
    {
        reportLine("collab-node: " + report + " from " + printable(host) +
                   "; later ones from that host are refused without a report\n");
    }
    throw Ice::UnknownException(__FILE__, __LINE__, "announced proxy refused: " + reason);
}

template <typename Value>
void printReceived(const char* kind, const Value& value, int senderId, const Ice::Current& current)
{
    if(!senderChecked(senderId, current))
    {
        return;
    }
    std::ostringstream line;
    line << "Received " << kind << " " << value << " from " << senderId << "\n";
    writeLine(line.str());
    GroupPolicy::node().countPrinted();
}

}

void ContactI::receiveMatrix(mirvek::net::Matrix, int, int, const Ice::Current&) {}

void ContactI::receiveDouble(double value, int, int senderId, const Ice::Current& current)
{
    printReceived("double", value, senderId, current);
}

void ContactI::receiveInt(int value, int, int senderId, const Ice::Current& current)
{
    printReceived("int", value, senderId, current);
}

void ContactI::receiveString(std::string value, int, int senderId, const Ice::Current& current)
{
    // In a closed group a member's text must not end the line and start one in another
    // member's name; an open node prints it as it came.
    printReceived("string", GroupPolicy::node().settings().closedGroup ? printable(value) : value, senderId, current);
}

void ContactI::announce(mirvek::net::ContactPrxPtr contact, const Ice::Current& current)
{
    // A null proxy would be an entry that every later send fails at.
    if(!contact)
    {
        return;
    }
    const std::string refusal = refusalOf(contact);
    if(!refusal.empty())
    {
        static OncePerHost reported;
        const std::string host = callerHost(current);
        if(reported.first(host))
        {
            reportLine("collab-node: refused the announcement of a proxy with " + refusal + " from " + printable(host) +
                       "; later ones from that host are refused without a report\n");
        }
        throw Ice::UnknownException(__FILE__, __LINE__, "announced proxy refused: " + refusal);
    }
    auto& policy = GroupPolicy::node();
    const std::string host = callerHost(current);
    const std::string ruled = policy.announceRefusal(host, certifiedIds(current), contact);
    if(!ruled.empty())
    {
        static OncePerHost reported;
        refuse(reported, host, "refused the announcement of " + ruled, ruled);
    }
    auto& contacts = CollabLayer::instance().contacts;
    const auto entry = withNodeDefaults(contact, current.adapter ? current.adapter->getCommunicator() : nullptr);
    const bool oneEntry = policy.settings().oneEntryPerContact;
    // A contact already listed (a member that restarted) keeps its entries as they are.
    if(oneEntry && contacts.contains(entry))
    {
        return;
    }
    const auto admission = policy.admitEntry(host);
    if(admission == GroupPolicy::Admission::HostFull)
    {
        static OncePerHost reported;
        const std::string bound = std::to_string(policy.settings().maxEntriesPerHost);
        refuse(reported, host,
               "refused an announcement beyond the " + bound + " entries one host may add (Collab.MaxEntriesPerHost)",
               "this host has added " + bound + " entries, the most one host may add");
    }
    if(admission == GroupPolicy::Admission::AllFull)
    {
        static std::atomic<bool> reported{false};
        const std::string bound = std::to_string(policy.settings().maxEntries);
        if(!reported.exchange(true))
        {
            reportLine("collab-node: refused an announcement beyond the " + bound +
                       " entries all hosts together may add (Collab.MaxEntries) from " + printable(host) +
                       "; later ones are refused without a report\n");
        }
        throw Ice::UnknownException(__FILE__, __LINE__,
                                    "announced proxy refused: announcements have added " + bound +
                                        " entries, the most this node holds");
    }
    if(oneEntry)
    {
        contacts.appendNewContact(entry);
        return;
    }
    contacts.append(entry);
}

}
