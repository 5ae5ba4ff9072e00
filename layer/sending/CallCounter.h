// The calls in flight, so that a caller can wait until they have ended.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace collab
{

// Counts the calls that have started and not yet ended, so that a caller can wait until all
// of them have.
class CallCounter
{
public:
    void started()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_count;
    }

    void ended()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if(--_count == 0)
        {
            _idle.notify_all();
        }
    }

    // True when no call is in flight, at once or within the given time.
    bool waitIdle(std::chrono::milliseconds most)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _idle.wait_for(lock, most, [this] { return _count == 0; });
    }

    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _count;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _idle;
    std::size_t _count = 0;
};

}
