// One contact's ordered calls, their bound and its health.

#include "ContactStream.h"

#include "QueuedProxies.h"

#include <Ice/Ice.h>

#include <algorithm>

namespace collab
{

// Before C++17 a static constexpr member needs a definition outside its class once it is bound to
// a reference, as std::min does with its arguments.
constexpr std::chrono::milliseconds ContactStream::firstBackoff;
constexpr std::chrono::milliseconds ContactStream::maxBackoff;
constexpr std::size_t ContactStream::callsPerEntry;
constexpr std::size_t ContactStream::maxCallsPerContact;
constexpr std::size_t ContactStream::maxCallsUnanswered;
constexpr std::chrono::seconds ContactStream::keepsUpAfter;
constexpr std::size_t ContactStream::maxCallsInFlight;
constexpr std::size_t ContactStream::callsKeptForAnswering;
constexpr std::size_t ContactStream::callsKeptForShallow;
constexpr std::chrono::milliseconds ContactStream::extraWaitPerCall;
constexpr std::size_t ContactStream::extraWaitCalls;
constexpr std::array<std::chrono::milliseconds, 4> ContactStream::extraWaitSteps;

// The queued proxies are made from the member _proxy, since the parameter of that name without the
// underscore has been moved from by then. This relies on _proxy being declared before _queued.
ContactStream::ContactStream(std::string name, mirvek::net::ContactPrxPtr proxy,
                             std::shared_ptr<DestinationCalls> destination, std::shared_ptr<CallEnds> ends)
    : _name(std::move(name)), _proxy(std::move(proxy)), _destination(std::move(destination)),
      _queued(std::make_shared<QueuedProxies>(_proxy)), _ends(std::move(ends))
{
}

void ContactStream::addEntry()
{
    std::lock_guard<std::mutex> lock(_mutex);
    ++_entries;
}

void ContactStream::learnMemberId(int id)
{
    // Stores the id only while the value is still -1; a later id fails the exchange and changes
    // nothing.
    int unknown = -1;
    _memberId.compare_exchange_strong(unknown, id, std::memory_order_relaxed);
}

TroubleChange ContactStream::endBackoff()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if(!_failing)
    {
        return {};
    }
    const bool wasTroubled = troubled();
    _failing = false;
    _backoff = std::chrono::milliseconds(0);
    // The calls still in flight went to the member before it came back: their failures are
    // not its verdict any more.
    _verdictFrom = _nextCall;
    // A stream that is also saturated remains in trouble here, so no end is reported until that
    // clears too.
    return changeFrom(wasTroubled, std::string());
}

ContactStream::Ticket ContactStream::admit(Clock::time_point now, std::uint64_t send, TroubleChange& change)
{
    // The checks go outward: back-off, the stream's own bound, the destination, then the list. The
    // last two take a place as they check, so a refusal after a place was taken must give it back.
    std::lock_guard<std::mutex> lock(_mutex);
    const bool wasTroubled = troubled();
    // Passed over in send 7, the stream stays saturated through send 8, whose entries may still be
    // refused; send 9 can clear it, if four seconds have gone by and there is room.
    if(_saturated && send > _lastPassedOverSend + 1 && now - _lastPassedOverAt >= keepsUpAfter &&
       _inFlight < boundLocked() && !destinationFull())
    {
        // The whole of the previous send reached it: it keeps up again.
        _saturated = false;
        change = changeFrom(wasTroubled, std::string());
    }
    // Once the time is reached, calls go out although _failing is still set; only an answer or
    // endBackoff clears it.
    if(_failing && now < _retryAt)
    {
        passOver(send, now);
        _passedOverInBackoff.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if(_inFlight >= boundLocked())
    {
        _saturated = true;
        // changeFrom zeroes the tally when trouble begins, so it runs before passOver; the other
        // way round, this value would be missing from the count.
        change = changeFrom(wasTroubled, std::to_string(_inFlight) + " calls unanswered");
        passOver(send, now);
        _passedOverAtBound.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    // Measured before this call takes its place: with 39 in flight it is the fortieth and still
    // shallow, with 40 it is deep.
    const bool deep = _inFlight >= callsPerEntry || (_destination && _destination->inFlight() >= callsPerEntry);
    if(_destination && !_destination->take())
    {
        _saturated = true;
        change = changeFrom(wasTroubled,
                            std::to_string(_destination->inFlight()) + " calls unanswered at its address and port");
        passOver(send, now);
        _passedOverAtBound.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if(_ends && !_ends->calls.tryStart(listBound(deep)))
    {
        // The list's bound: the contact is not to blame, so its trouble stays as it is.
        if(_destination)
        {
            // No call will start, so no end would ever return the place taken at the destination.
            _destination->release();
        }
        passOver(send, now);
        _passedOverAtBound.fetch_add(1, std::memory_order_relaxed);
        Ticket atListBound;
        atListBound.atListBound = true;
        return atListBound;
    }
    _sent.fetch_add(1, std::memory_order_relaxed);
    if(_inFlight == 0)
    {
        // Locking the weak pointer gives null for a stream that no shared pointer owns, where
        // shared_from_this would throw.
        _self = weak_from_this().lock();
    }
    return {true, _nextCall++, _inFlight++};
}

// An unanswered contact may start a call below 2000 in flight (10000 - 8000), at whatever depth.
// One that answers gets 8000 for a deep call and 10000 otherwise.
std::size_t ContactStream::listBound(bool deep) const
{
    if(!_answered)
    {
        return maxCallsInFlight - callsKeptForAnswering;
    }
    return deep ? maxCallsInFlight - callsKeptForShallow : maxCallsInFlight;
}

std::chrono::milliseconds ContactStream::extraWaitFor(std::size_t ahead)
{
    if(ahead == 0)
    {
        return std::chrono::milliseconds(0);
    }
    // Three calls ahead want 300 ms and get 500; seven want 700 and get 1000; a hundred are capped
    // at 40, which wants 4000 and gets the last step.
    const auto wanted = extraWaitPerCall * static_cast<int>(std::min(ahead, extraWaitCalls));
    for(const auto step : extraWaitSteps)
    {
        if(wanted <= step)
        {
            return step;
        }
    }
    return extraWaitSteps.back();
}

mirvek::net::ContactPrxPtr ContactStream::proxyFor(std::size_t ahead)
{
    return _queued->proxyFor(ahead);
}

bool ContactStream::finish(std::uint64_t call, bool succeeded, Clock::time_point now, const std::string& why,
                           TroubleChange& change)
{
    // Declared before the lock, so that the hold is let go after the lock is released.
    std::shared_ptr<ContactStream> hold;
    std::lock_guard<std::mutex> lock(_mutex);
    // Comes before any count is touched, so a second end of the same call cannot lower the counts
    // twice.
    if(!closeCall(call))
    {
        return false;
    }
    const bool wasTroubled = troubled();
    if(--_inFlight == 0)
    {
        hold = std::move(_self);
    }
    if(_destination)
    {
        _destination->ended(succeeded);
    }
    // Set by calls from before the verdict too, so a late answer can widen the list's bound while
    // the back-off goes on.
    _answered = succeeded;
    if(!succeeded)
    {
        _lost.fetch_add(1, std::memory_order_relaxed);
    }
    // If calls 0 to 4 fail together, the first sets a back-off of 1 s and moves _verdictFrom to 5.
    // The other four count as lost but do not double it; call 5 failing later makes it 2 s.
    if(call >= _verdictFrom)
    {
        if(succeeded && _failing)
        {
            _failing = false;
            _backoff = std::chrono::milliseconds(0);
            _verdictFrom = _nextCall;
        }
        else if(!succeeded)
        {
            _backoff = _failing ? std::min(_backoff * 2, maxBackoff) : firstBackoff;
            _failing = true;
            _retryAt = now + _backoff;
            _verdictFrom = _nextCall;
        }
    }
    change = changeFrom(wasTroubled, why);
    return true;
}

bool ContactStream::closeCall(std::uint64_t call)
{
    // Numbers below _firstOpen have ended and those from _nextCall on were never admitted; between
    // them, only a number in _endedAhead is closed.
    if(call < _firstOpen || call >= _nextCall ||
       std::find(_endedAhead.begin(), _endedAhead.end(), call) != _endedAhead.end())
    {
        return false;
    }
    if(call != _firstOpen)
    {
        _endedAhead.push_back(call);
        return true;
    }
    // The first call in flight ended: the calls behind it that ended before it are closed too.
    ++_firstOpen;
    // With 3, 4 and 5 open, the end of 4 is only remembered. When 3 ends, _firstOpen moves to 4,
    // finds it remembered, erases it and stops at 5.
    auto found = std::find(_endedAhead.begin(), _endedAhead.end(), _firstOpen);
    while(found != _endedAhead.end())
    {
        _endedAhead.erase(found);
        ++_firstOpen;
        found = std::find(_endedAhead.begin(), _endedAhead.end(), _firstOpen);
    }
    return true;
}

bool ContactStream::noteConnection()
{
    auto connection = _proxy ? _proxy->ice_getCachedConnection() : nullptr;
    if(!connection)
    {
        return false;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _connection = std::move(connection);
    return true;
}

void ContactStream::closeConnection()
{
    std::shared_ptr<Ice::Connection> connection;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Moved out under the lock and closed outside it, so the stream is not locked during Ice's
        // call, and a second timeout finds nothing to close unless a connection was noted again.
        connection = std::move(_connection);
    }
    try
    {
        if(connection)
        {
            connection->close(Ice::ConnectionClose::Forcefully);
        }
    }
    catch(const std::exception&)
    {
        // Already gone: nothing to close.
    }
}

void ContactStream::passOver(std::uint64_t send, Clock::time_point now)
{
    ++_passedOver;
    _lastPassedOverSend = send;
    _lastPassedOverAt = now;
}

std::size_t ContactStream::boundLocked() const
{
    // Three entries allow 120 calls and thirty are held to 1000; with no entry the bound is 0 and
    // admit refuses every value.
    return std::min(_entries * callsPerEntry, maxCallsPerContact);
}

// Call it with the lock held and wasTroubled read before the flags change. Failing and saturated
// count as one trouble: a second cause reports nothing new, and the end comes when both are clear.
TroubleChange ContactStream::changeFrom(bool wasTroubled, const std::string& why)
{
    TroubleChange change;
    if(!wasTroubled && troubled())
    {
        change.kind = TroubleChange::Kind::Began;
        change.reason = why;
        _passedOver = 0;
    }
    else if(wasTroubled && !troubled())
    {
        change.kind = TroubleChange::Kind::Ended;
        change.passedOver = _passedOver;
        _passedOver = 0;
    }
    return change;
}

bool ContactStream::inTrouble() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return troubled();
}

std::size_t ContactStream::inFlight() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _inFlight;
}

std::size_t ContactStream::bound() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return boundLocked();
}

}
