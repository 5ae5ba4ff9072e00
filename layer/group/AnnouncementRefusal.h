// A refused announcement as both nodes see it: the reply that refuses it, the reasons a closed
// group gives, and what the refused node tells its operator.

#pragma once

#include <Ice/Ice.h>

#include <string>

namespace collab
{

// The reasons the group's rules refuse an announcement with; the refused node reads them back
// from the reply to say what to change.
extern const char* const callerNotMemberReason;
extern const char* const proxyOfAnotherHostReason;
extern const char* const proxyWithoutStreamReason;
extern const char* const certificateOfAnotherIdReason;

// The exception that refuses an announcement: on the wire an unknown-exception reply whose text
// is "announced proxy refused: " and the reason, which peers of every line read as a failed
// call. It carries no source position, so Ice's dispatch warning for it names none.
Ice::UnknownException announcementRefused(const std::string& reason);

// Whether a warning that Ice logs is its dispatch warning for an announcement that the servant
// refused, which the node has reported already in its own words, once per host.
bool isRefusedAnnouncementWarning(const std::string& message);

// The reason in a peer's refusal of an announcement, or false when the failure is no refusal.
bool refusalReasonOf(const Ice::UnknownException& failure, std::string& reason);

// The report of the node whose announcement the peer at `peer` (host:port) refused for
// `reason`: what is wrong and what to change, on one line. closedGroup: whether this node runs
// a closed group itself.
std::string refusedByPeerReport(const std::string& peer, const std::string& reason, bool closedGroup);

}
