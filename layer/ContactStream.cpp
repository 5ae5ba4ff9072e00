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

ContactStream::ContactStream(std::string name, mirvek::net::ContactPrxPtr proxy)
    : _name(std::move(name)), _proxy(std::move(proxy))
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
       _inFlight < boundLocked())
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
    _sent.fetch_add(1, std::memory_order_relaxed);
    return {true, _epoch, _inFlight++};
}

mirvek::net::ContactPrxPtr ContactStream::proxyFor(std::size_t ahead)
{
    const auto slot = std::min(ahead, extraWaitCalls);
    const int bound = _proxy ? _proxy->ice_getInvocationTimeout() : -1;
    if(slot == 0 || bound <= 0)
    {
        return _proxy;
    }
    auto connection = _proxy->ice_getCachedConnection();
    if(!connection)
    {
        return _proxy; // still connecting: every call waits in order for the connection
    }
    std::vector<mirvek::net::ContactPrxPtr> fresh;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if(connection == _queuedOn)
        {
            const auto& queued = _queuedProxies[slot];
            return queued.ready ? queued.proxy : _proxy;
        }
        // A new connection: a copy of the proxy for each place in the queue.
        _queuedOn = connection;
        _queuedProxies.assign(extraWaitCalls + 1, QueuedProxy());
        for(std::size_t i = 1; i <= extraWaitCalls; ++i)
        {
            const auto extra = static_cast<int>(i) * static_cast<int>(extraWaitPerCall.count());
            _queuedProxies[i].proxy = _proxy->ice_invocationTimeout(bound + extra);
            fresh.push_back(_queuedProxies[i].proxy);
        }
    }
    // A new proxy finds its connection asynchronously; a call made through it meanwhile could
    // overtake the calls ahead of it, so each is used only once it holds the stream's connection.
    std::weak_ptr<ContactStream> self = shared_from_this();
    for(std::size_t i = 1; i <= fresh.size(); ++i)
    {
        fresh[i - 1]->ice_getConnectionAsync(
            [self, connection, i](const std::shared_ptr<Ice::Connection>& found)
            {
                if(auto stream = self.lock())
                {
                    std::lock_guard<std::mutex> lock(stream->_mutex);
                    if(found == connection && stream->_queuedOn == connection)
                    {
                        stream->_queuedProxies[i].ready = true;
                    }
                }
            },
            [](std::exception_ptr) {});
    }
    return _proxy;
}

TroubleChange ContactStream::finish(const Ticket& ticket, bool succeeded, Clock::time_point now, const std::string& why)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const bool wasTroubled = troubled();
    --_inFlight;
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
