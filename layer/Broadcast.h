#pragma once

#include "ContactList.h"

#include <exception>
#include <functional>

namespace collab
{

using CallSucceeded = std::function<void()>;
using CallFailed = std::function<void(std::exception_ptr)>;

// Starts one asynchronous twoway call on a contact and reports its end through exactly one
// of the two callbacks.
using CallStarter = std::function<void(const mirvek::net::ContactPrxPtr&, const CallSucceeded&, const CallFailed&)>;

// One send: calls every entry of the list at once, in list order, and returns when each of
// those calls has completed or failed. Entries within their back-off are passed over; a
// contact's trouble is reported on standard error when it starts and when it ends.
void broadcast(const ContactList& contacts, const CallStarter& startCall);

// A short description of a failure, for the node's reports.
std::string describeFailure(std::exception_ptr failure);

}
