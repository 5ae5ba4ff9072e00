// One send: a call on every contact, started without waiting for replies.

#include "Broadcast.h"

#include <Ice/Ice.h>

#include <type_traits>

namespace collab
{

namespace
{

void report(const CallEnds& ends, const ContactStream& stream, const TroubleChange& change)
{
    if(change.kind == TroubleChange::Kind::None)
    {
        return;
    }
    if(ends.observer)
    {
        ends.observer(stream, change);
    }
    if(change.kind == TroubleChange::Kind::Began)
    {
        ends.reports("collab-node: contact " + stream.name() + " is not answering (" + change.reason +
                     "); it stays in the list and is tried again\n");
    }
    else
    {
        const char* values = change.passedOver == 1 ? " value" : " values";
        ends.reports("collab-node: contact " + stream.name() + " answers again (" + std::to_string(change.passedOver) +
                     values + " passed over)\n");
    }
}

std::string listBoundReport()
{
    return "collab-node: passed over a value at the bound of " + std::to_string(ContactStream::maxCallsInFlight) +
           " calls in flight to all contacts together (of which contacts that have not answered take at most " +
           std::to_string(ContactStream::maxCallsInFlight - ContactStream::callsKeptForAnswering) +
           ", and calls beyond a destination's first " + std::to_string(ContactStream::callsPerEntry) + " at most " +
           std::to_string(ContactStream::maxCallsInFlight - ContactStream::callsKeptForShallow) +
           "); later ones are passed over without a report\n";
}

// Whether the failure is an exception of the given kind of Ice's (or derives from it).
template <typename Kind> bool failureIs(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Kind&)
    {
        return true;
    }
    catch(...)
    {
        return false;
    }
}

// What the end of one call needs: its stream, which holds itself while the call is in flight,
// and the call's number on it. Two words that copy as plain bytes, so that the completion
// callbacks that carry it fit in std::function's own storage: a call then allocates nothing
// beyond what Ice allocates for it, and nothing that Ice's threads must free.
struct CallEnd
{
    ContactStream* stream;
    std::uint64_t call;

    // Ice ends a started call once, by its reply or its failure, or else starting it threw;
    // the stream ends each call once, whichever of its ends comes first. An end that comes
    // after its call has ended (a starter that threw after handing its callbacks on) finds
    // the stream as long as its list holds it.
    void operator()(std::exception_ptr failure) const
    {
        // Holds the stream through the report: the end of its last call in flight lets go of
        // the stream's hold on itself.
        const auto hold = stream->shared_from_this();
        TroubleChange change;
        if(!stream->finish(call, !failure, ContactStream::Clock::now(),
                           failure ? describeFailure(failure) : std::string(), change))
        {
            return;
        }
        // A timed-out request may sit on a connection that no longer moves; closing it makes
        // the next attempt connect afresh instead of queueing behind it.
        if(failure && failureIs<Ice::TimeoutException>(failure))
        {
            stream->closeConnection();
        }
        CallEnds& ends = *stream->ends();
        // A call that the layer's own stop ended (its communicator destroyed) says nothing about
        // the contact.
        if(!failure || !failureIs<Ice::CommunicatorDestroyedException>(failure))
        {
            report(ends, *stream, change);
        }
        ends.calls.ended();
    }
};

static_assert(std::is_trivially_copyable<CallEnd>::value && sizeof(CallEnd) <= 2 * sizeof(void*),
              "a call's end must fit in std::function's local storage");

}

void reportTroubleChange(const CallEnds& ends, const ContactStream& stream, const TroubleChange& change)
{
    report(ends, stream, change);
}

SendCounts broadcast(const ContactList& contacts, const CallStarter& startCall)
{
    SendCounts counts;
    const auto streams = contacts.walk();
    const auto now = ContactStream::Clock::now();
    const auto send = contacts.nextSend();
    CallEnds& ends = contacts.ends();
    for(ContactStream* stream : streams)
    {
        TroubleChange change;
        const auto ticket = stream->admit(now, send, change);
        report(ends, *stream, change);
        if(!ticket.admitted)
        {
            if(ticket.atListBound && !ends.listBoundReached.exchange(true))
            {
                ends.reports(listBoundReport());
            }
            ++counts.passedOver;
            continue;
        }
        ++counts.started;
        const CallEnd end{stream, ticket.call};
        // A call on an open connection goes out on it; one that waits for a connection notes
        // the connection when its request goes out.
        CallSent sent;
        if(!stream->noteConnection())
        {
            sent = [held = stream->shared_from_this()](bool) { held->noteConnection(); };
        }
        try
        {
            startCall(
                stream->proxyFor(ticket.ahead), [end] { end(nullptr); },
                [end](std::exception_ptr failure) { end(failure); }, std::move(sent));
        }
        catch(...)
        {
            end(std::current_exception());
        }
    }
    return counts;
}

}
