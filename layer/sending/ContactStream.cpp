// One contact's ordered calls, their bound and its health.

#include "ContactStream.h"

#include "QueuedProxies.h"

#include <algorithm>

namespace collab
{

constexpr std::chrono::milliseconds ContactStream::firstBackoff;
constexpr std::chrono::milliseconds ContactStream::maxBackoff;
constexpr std::size_t ContactStream::callsPerEntry;
constexpr std::size_t ContactStream::maxCallsPerContact;
constexpr std::chrono::seconds ContactStream::keepsUpAfter;
constexpr std::chrono::milliseconds ContactStream::extraWaitPerCall;
constexpr std::size_t ContactStream::extraWaitCalls;
constexpr std::array<std::chrono::milliseconds, 4> ContactStream::extraWaitSteps;

ContactStream::ContactStream(std::string name, mirvek::net::ContactPrxPtr proxy,
                             std::shared_ptr<DestinationCalls> destination)
    : _name(std::move(name)), _proxy(std::move(proxy)), _destination(std::move(destination)),
      _queued(std::make_shared<QueuedProxies>(_proxy))
{
}

void ContactStream::addEntry()
{
    std::lock_guard<std::mutex> lock(_mutex);
    ++_entries;
}

ContactStream::Ticket ContactStream::admit(Clock::time_point now, std::uint64_t send, TroubleChange& change)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const bool wasTroubled = troubled();
    if(_saturated && send > _lastPassedOverSend + 1 && now - _lastPassedOverAt >= keepsUpAfter &&
       _inFlight < boundLocked() && !destinationFull())
    {
        // The whole of the previous send reached it: it keeps up again.
        _saturated = false;
        change = changeFrom(wasTroubled, std::string());
    }
    if(_failing && now < _retryAt)
    {
        passOver(send, now);
        _passedOverInBackoff.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if(_inFlight >= boundLocked())
    {
        _saturated = true;
        change = changeFrom(wasTroubled, std::to_string(_inFlight) + " calls unanswered");
        passOver(send, now);
        _passedOverAtBound.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if(_destination && !_destination->take())
    {
        _saturated = true;
        change = changeFrom(wasTroubled,
                            std::to_string(_destination->inFlight()) + " calls unanswered at its address and port");
        passOver(send, now);
        _passedOverAtBound.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    _sent.fetch_add(1, std::memory_order_relaxed);
    return {true, _epoch, _inFlight++};
}

std::chrono::milliseconds ContactStream::extraWaitFor(std::size_t ahead)
{
    if(ahead == 0)
    {
        return std::chrono::milliseconds(0);
    }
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

TroubleChange ContactStream::finish(const Ticket& ticket, bool succeeded, Clock::time_point now, const std::string& why)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const bool wasTroubled = troubled();
    --_inFlight;
    if(_destination)
    {
        _destination->release();
    }
    if(ticket.epoch == _epoch)
    {
        if(succeeded && _failing)
        {
            _failing = false;
            _backoff = std::chrono::milliseconds(0);
            ++_epoch;
        }
        else if(!succeeded)
        {
            _backoff = _failing ? std::min(_backoff * 2, maxBackoff) : firstBackoff;
            _failing = true;
            _retryAt = now + _backoff;
            ++_epoch;
        }
    }
    return changeFrom(wasTroubled, why);
}

void ContactStream::passOver(std::uint64_t send, Clock::time_point now)
{
    ++_passedOver;
    _lastPassedOverSend = send;
    _lastPassedOverAt = now;
}

std::size_t ContactStream::boundLocked() const
{
    return std::min(_entries * callsPerEntry, maxCallsPerContact);
}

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
