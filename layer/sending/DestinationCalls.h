// The bound of calls in flight that the contacts at one address share.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace collab
{

// The calls in flight to one destination (one transport, address and port, whatever the
// identity and facet), shared by the streams of every contact there. Distinct identities at one
// address and port are distinct contacts, but they share the connection: bounding their calls
// together keeps a flood of such identities from making the node hold a burst's calls for each
// of them. Until a call there is answered (a destination not yet reached, or one whose latest
// call failed), the bound is a smaller one: what a frozen port makes the node hold is then a
// small share of its bound.
//
// A proxy with several endpoints may connect to any of them, so its calls are counted at each:
// made of parts, one per endpoint, a DestinationCalls takes room at all of them or at none. An
// endpoint of its own beside a shared one then gives a contact no room of its own.
class DestinationCalls
{
public:
    DestinationCalls(std::size_t bound, std::size_t boundUnanswered)
        : _bound(bound), _boundUnanswered(boundUnanswered < bound ? boundUnanswered : bound)
    {
    }

    // The destinations of a proxy's endpoints, together.
    explicit DestinationCalls(std::vector<std::shared_ptr<DestinationCalls>> parts)
        : _bound(0), _boundUnanswered(0), _parts(std::move(parts))
    {
    }

    // Takes room for one more call; false when a destination has its bound in flight.
    bool take()
    {
        if(!_parts.empty())
        {
            for(std::size_t i = 0; i < _parts.size(); ++i)
            {
                if(!_parts[i]->take())
                {
                    while(i > 0)
                    {
                        _parts[--i]->release();
                    }
                    return false;
                }
            }
            return true;
        }
        const std::size_t bound = _answered.load() ? _bound : _boundUnanswered;
        auto n = _inFlight.load();
        while(n < bound)
        {
            if(_inFlight.compare_exchange_weak(n, n + 1))
            {
                return true;
            }
        }
        return false;
    }

    // Gives back the room of a call that did not start.
    void release()
    {
        for(const auto& part : _parts)
        {
            part->release();
        }
        if(_parts.empty())
        {
            --_inFlight;
        }
    }

    // The end of a call that started: its room back, and whether the destination answered.
    void ended(bool answered)
    {
        for(const auto& part : _parts)
        {
            part->ended(answered);
        }
        if(_parts.empty())
        {
            _answered = answered;
            --_inFlight;
        }
    }

    bool full() const
    {
        if(!_parts.empty())
        {
            return std::any_of(_parts.begin(), _parts.end(), [](const auto& part) { return part->full(); });
        }
        return _inFlight.load() >= (_answered.load() ? _bound : _boundUnanswered);
    }

    // The calls in flight at the busiest of its destinations.
    std::size_t inFlight() const
    {
        std::size_t most = _parts.empty() ? _inFlight.load() : 0;
        for(const auto& part : _parts)
        {
            most = std::max(most, part->inFlight());
        }
        return most;
    }

private:
    const std::size_t _bound;
    const std::size_t _boundUnanswered;
    const std::vector<std::shared_ptr<DestinationCalls>> _parts;
    std::atomic<std::size_t> _inFlight{0};
    std::atomic<bool> _answered{false};
};

}
