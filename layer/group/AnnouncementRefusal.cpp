// A refused announcement as both nodes see it: the reply that refuses it, the reasons a closed
// group gives, and what the refused node tells its operator.

#include "AnnouncementRefusal.h"

#include "Printable.h"

#include <cstring>
#include <sstream>

namespace collab
{

namespace
{

// Carries a refusal from the refusing node to the refused one as plain text: the refusing side
// puts this prefix before a reason and throws, the other side strips the prefix and turns the
// reason into advice. The prefix is also how the node picks its own refusals out of Ice's logged
// warnings. Writer and readers share this one constant, and the advice depends on the reason
// arriving word for word.
const char* const refusedPrefix = "announced proxy refused: ";

// What the refused node's operator can change, by the peer's reason.
std::string adviceFor(const std::string& reason, bool closedGroup)
{
    if(reason == certificateOfAnotherIdReason)
    {
        return "give this node a certificate for the id that the peer's local.cfg gives this host "
               "(CN=collab-node-ID), or correct that line of the peer's local.cfg";
    }
    // These three reasons come from rules that only a closed group applies, so an open node that
    // receives one differs from its peer in mode. That is tested first, because the advice further
    // down assumes that both groups are closed.
    const bool groupRule =
        reason == callerNotMemberReason || reason == proxyOfAnotherHostReason || reason == proxyWithoutStreamReason;
    if(groupRule && !closedGroup)
    {
        return "the peer runs a closed group and this node runs open, calling from whatever address the system "
               "picks; set Collab.ClosedGroup=1 in this node's ICE_CONFIG file too (check its spelling), and check "
               "that the peer's local.cfg lists this node's host line";
    }
    if(reason == callerNotMemberReason)
    {
        return "check that the peer's local.cfg lists this node with the address of its host line";
    }
    if(reason == proxyOfAnotherHostReason)
    {
        return "this node calls from another address than its host line's: set Ice.Default.SourceAddress to that "
               "address in its ICE_CONFIG file, or leave it unset";
    }
    // Reached for a reason that matches none of the constants, such as an empty one or a text
    // about too many endpoints.
    return "the peer's report on its standard error says more";
}

}

// These texts travel in the reply and adviceFor compares them whole, so a node that words a reason
// differently gets only the general advice from its peer.
const char* const callerNotMemberReason = "a caller that is no host of local.cfg";
const char* const proxyOfAnotherHostReason = "a proxy that names another host than the caller";
const char* const proxyWithoutStreamReason = "a proxy without a stream endpoint";
const char* const certificateOfAnotherIdReason = "a certificate whose node id local.cfg does not give to that host";

Ice::UnknownException announcementRefused(const std::string& reason)
{
    return Ice::UnknownException(nullptr, 0, refusedPrefix + reason);
}

bool isRefusedAnnouncementWarning(const std::string& message)
{
    // Ice writes "dispatch exception: ", the exception as it prints itself, then the request's
    // identity, facet, operation and caller, a line each.
    static const std::string head = []
    {
        // Printing a refusal with an empty reason gives exactly the text that comes before any
        // reason, in Ice's own layout, so the comparison below holds whatever the reason is. It is
        // built once, on the first call.
        std::ostringstream out;
        out << "dispatch exception: " << announcementRefused(std::string());
        return out.str();
    }();
    const std::string operation = "\noperation: announce";
    // The search starts behind the head, where the reason and the request's lines follow.
    const auto at = message.find(operation, head.size());
    const auto after = at == std::string::npos ? at : at + operation.size();
    // The operation's name must end the message or its line, so a longer name that merely starts
    // with "announce" does not match.
    return message.compare(0, head.size(), head) == 0 && at != std::string::npos &&
           (after == message.size() || message[after] == '\n');
}

bool refusalReasonOf(const Ice::UnknownException& failure, std::string& reason)
{
    const std::size_t prefix = std::strlen(refusedPrefix);
    // A text shorter than the prefix simply compares as different. On false the caller's reason is
    // left as it was.
    if(failure.unknown.compare(0, prefix, refusedPrefix) != 0)
    {
        return false;
    }
    reason = failure.unknown.substr(prefix);
    return true;
}

std::string refusedByPeerReport(const std::string& peer, const std::string& reason, bool closedGroup)
{
    // The peer's text goes through printable before it reaches the report, while adviceFor gets it
    // unchanged, since it looks for exact matches.
    return "collab-node: peer " + printable(peer) + " refused this node's announcement (" +
           printable(reason.empty() ? std::string("no reason given") : reason) +
           ") and gets nothing from this node: " + adviceFor(reason, closedGroup) + "\n";
}

}
