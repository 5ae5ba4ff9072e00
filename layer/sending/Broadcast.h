// One send: a call on every contact, started without waiting for replies.

#pragma once

#include "ContactList.h"
#include "FailureText.h"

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

// One send: starts the call on every entry of the list, in list order, on each contact's
// ordered stream, and returns without waiting for any reply. An entry whose contact is within
// its back-off or at its bound of calls in flight is passed over. A contact's trouble is
// reported through the list's sink when it starts and when it ends.
void broadcast(const ContactList& contacts, const CallStarter& startCall);

}
