// The bound of calls in flight that the contacts at one address share.

#pragma once

#include <atomic>
#include <cstddef>

namespace collab
{

// The calls in flight to one destination (the same endpoints, whatever the identity and facet),
// shared by the streams of every contact there. Distinct identities at one address and port are
// distinct contacts, but they share the connection: bounding their calls together keeps a flood
// of such identities from making the node hold a burst's calls for each of them.
class DestinationCalls
{
public:
    explicit DestinationCalls(std::size_t bound) : _bound(bound) {}

    // Takes room for one more call; false when the destination has its bound in flight.
    bool take()
    {
        auto n = _inFlight.load();
        while(n < _bound)
        {
            if(_inFlight.compare_exchange_weak(n, n + 1))
            {
                return true;
            }
        }
        return false;
    }

    void release() { --_inFlight; }

    bool full() const { return _inFlight.load() >= _bound; }
    std::size_t inFlight() const { return _inFlight.load(); }

private:
    const std::size_t _bound;
    std::atomic<std::size_t> _inFlight{0};
};

}
