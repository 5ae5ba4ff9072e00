// One send: a call on every contact, started without waiting for replies.

#pragma once

#include "ContactList.h"
#include "FailureText.h"

#include <cstdint>
#include <exception>
#include <functional>

namespace collab
{

using CallSucceeded = std::function<void()>;
using CallFailed = std::function<void(std::exception_ptr)>;
using CallSent = std::function<void(bool)>;

// Starts one asynchronous twoway call on a contact; Ice reports its end through one of the
// first two callbacks and the moment its request went out through the third. The callbacks are
// handed over by value, so that a starter can move them into the call instead of copying them.
using CallStarter = std::function<void(const mirvek::net::ContactPrxPtr&, CallSucceeded, CallFailed, CallSent)>;

// What became of one send: the entries whose call was started (it may still fail), and those
// passed over. With one entry per contact these count contacts; a contact that stands in the
// list several times counts once per entry, as it gets the value once per entry.
struct SendCounts
{
    std::uint32_t started = 0;
    std::uint32_t passedOver = 0;
};

// One send: starts the call on every entry of the list, in list order, on each contact's
// ordered stream, and returns without waiting for any reply. An entry whose contact is within
// its back-off or at its bound of calls in flight is passed over. A contact's trouble is
// reported through the list's sink when it starts and when it ends. A call whose start throws
// counts as started, and as lost at its end.
SendCounts broadcast(const ContactList& contacts, const CallStarter& startCall);

// Reports a change in a contact's trouble as a send does: to the observer of the ends and as
// the node's line through their sink; nothing for no change.
void reportTroubleChange(const CallEnds& ends, const ContactStream& stream, const TroubleChange& change);

}
