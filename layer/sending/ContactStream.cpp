#include "ContactStream.h"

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
    : _name(std::move(name)), _proxy(std::move(proxy)), _destination(std::move(destination))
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
    const int bound = _proxy ? _proxy->ice_getInvocationTimeout() : -1;
    if(ahead == 0 || bound <= 0)
    {
        return _proxy;
    }
    auto connection = _proxy->ice_getCachedConnection();
    const auto extra = extraWaitFor(ahead);
    const auto step = static_cast<std::size_t>(std::find(extraWaitSteps.begin(), extraWaitSteps.end(), extra) -
                                               extraWaitSteps.begin());
    mirvek::net::ContactPrxPtr fresh;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if(connection != _queuedOn)
        {
            // Copies made for another connection would have to find this one first.
            _queuedOn = std::move(connection);
            _queuedOnSeen = false;
            _queuedProxies.fill(QueuedProxy());
        }
        if(!_queuedOn || !_queuedOnSeen)
        {
            // Still connecting, every call waits in order for the connection; and a connection just
            // made may still be taking the calls queued for it, which a call through a copy would
            // overtake, so the first call to see it goes through the stream's proxy too.
            _queuedOnSeen = _queuedOn != nullptr;
            return _proxy;
        }
        auto& queued = _queuedProxies[step];
        if(queued.proxy)
        {
            return queued.ready ? queued.proxy : _proxy;
        }
        // The copy keeps the stream's endpoints (a proxy fixed to the connection would not), so
        // Ice's metrics count its calls under the contact's proxy.
        queued.proxy = _proxy->ice_invocationTimeout(bound + static_cast<int>(extra.count()));
        fresh = queued.proxy;
        connection = _queuedOn;
    }
    // A copy finds its connection asynchronously, and a call made through it meanwhile could
    // overtake the calls ahead of it, so it is used only once it holds the stream's connection.
    std::weak_ptr<ContactStream> self = shared_from_this();
    fresh->ice_getConnectionAsync(
        [self, connection, fresh, step](const std::shared_ptr<Ice::Connection>& found)
        {
            if(auto stream = self.lock())
            {
                std::lock_guard<std::mutex> lock(stream->_mutex);
                auto& queued = stream->_queuedProxies[step];
                if(found == connection && stream->_queuedOn == connection && queued.proxy == fresh)
                {
                    queued.ready = true;
                }
            }
        },
        [](std::exception_ptr) {});
    return _proxy;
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
