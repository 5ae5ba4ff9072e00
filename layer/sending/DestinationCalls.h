// The bound of calls in flight that the contacts at one address share.

#pragma once

#include <atomic>
#include <cstddef>

namespace collab
{

// The calls in flight to one destination (the same endpoints, whatever the identity and facet),
// shared by the streams of every contact there. Distinct identities at one address and port are
// distinct contacts, but they share the connection: bounding their calls together keeps a flood
// of such identities from making the node hold a burst's calls for each of them. Until a call
// there is answered (a destination not yet reached, or one whose latest call failed), the bound
// is a smaller one: what a frozen port makes the node hold is then a small share of its bound.
class DestinationCalls
{
public:
    DestinationCalls(std::size_t bound, std::size_t boundUnanswered)
        : _bound(bound), _boundUnanswered(boundUnanswered < bound ? boundUnanswered : bound)
    {
    }

    // Takes room for one more call; false when the destination has its bound in flight.
    bool take()
    {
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
    void release() { --_inFlight; }

    // The end of a call that started: its room back, and whether the destination answered.
    void ended(bool answered)
    {
        _answered = answered;
        --_inFlight;
    }

    bool full() const { return _inFlight.load() >= (_answered.load() ? _bound : _boundUnanswered); }
    std::size_t inFlight() const { return _inFlight.load(); }

private:
    const std::size_t _bound;
    const std::size_t _boundUnanswered;
    std::atomic<std::size_t> _inFlight{0};
    std::atomic<bool> _answered{false};
};

}
