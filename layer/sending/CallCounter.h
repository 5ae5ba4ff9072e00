// The calls in flight, so that a caller can wait until they have ended.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace collab
{

// Counts the calls that have started and not yet ended, so that a caller can wait until all
// of them have. Counting is atomic: the sending thread and Ice's threads, which end the calls,
// would otherwise take one lock for every call; the lock is taken only to wait and to wake.
class CallCounter
{
public:
    void started() { notePeak(++_count); }

    // Starts one call when fewer than most are in flight; false, with nothing started, otherwise.
    bool tryStart(std::size_t most)
    {
        auto n = _count.load();
        while(n < most)
        {
            if(_count.compare_exchange_weak(n, n + 1))
            {
                notePeak(n + 1);
                return true;
            }
        }
        return false;
    }

    void ended()
    {
        if(--_count == 0)
        {
            // Taking the lock orders this with a waiter that has just seen a call in flight and
            // is about to sleep, so that the wake-up cannot fall before its wait.
            {
                std::lock_guard<std::mutex> lock(_mutex);
            }
            _idle.notify_all();
        }
    }

    // Returns once no call is in flight.
    void waitIdle()
    {
        if(_count == 0)
        {
            return;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        _idle.wait(lock, [this] { return _count == 0; });
    }

    // True when no call is in flight, at once or within the given time.
    bool waitIdle(std::chrono::milliseconds most)
    {
        if(_count == 0)
        {
            return true;
        }
        std::unique_lock<std::mutex> lock(_mutex);
        return _idle.wait_for(lock, most, [this] { return _count == 0; });
    }

    std::size_t count() const { return _count; }
    // The most calls that were ever in flight at once.
    std::size_t peak() const { return _peak.load(std::memory_order_relaxed); }

private:
    void notePeak(std::size_t n)
    {
        auto peak = _peak.load(std::memory_order_relaxed);
        while(n > peak && !_peak.compare_exchange_weak(peak, n, std::memory_order_relaxed))
        {
        }
    }

    std::atomic<std::size_t> _count{0};
    std::atomic<std::size_t> _peak{0};
    std::mutex _mutex;
    std::condition_variable _idle;
};

}
