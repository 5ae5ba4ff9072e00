#include "ContactHealth.h"

#include <algorithm>

namespace collab
{

constexpr std::chrono::milliseconds ContactHealth::firstBackoff;
constexpr std::chrono::milliseconds ContactHealth::maxBackoff;

ContactHealth::ContactHealth(std::string name) : _name(std::move(name)) {}

bool ContactHealth::shouldCall(Clock::time_point now) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return !_failing || now >= _retryAt;
}

ContactHealth::Change ContactHealth::recordSuccess()
{
    std::lock_guard<std::mutex> lock(_mutex);
    const bool wasFailing = _failing;
    _failing = false;
    _backoff = std::chrono::milliseconds(0);
    return wasFailing ? Change::Recovered : Change::None;
}

ContactHealth::Change ContactHealth::recordFailure(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const bool wasFailing = _failing;
    _failing = true;
    _backoff = wasFailing ? std::min(_backoff * 2, std::chrono::milliseconds(maxBackoff)) : firstBackoff;
    _retryAt = now + _backoff;
    return wasFailing ? Change::None : Change::StartedFailing;
}

}
