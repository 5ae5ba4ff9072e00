#pragma once

#include <ICELayer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// A Contact servant that records what it receives, can be made to hold its replies, and counts
// how many of the connections that carried its calls have been closed.
class RecordingContact : public mirvek::net::Contact
{
public:
    void receiveMatrix(mirvek::net::Matrix, int, int, const Ice::Current&) override {}
    void receiveDouble(double value, int tag, int senderId, const Ice::Current& current) override
    {
        record("double " + std::to_string(value) + " " + std::to_string(tag) + " " + std::to_string(senderId), current);
    }
    void receiveInt(int value, int tag, int senderId, const Ice::Current& current) override
    {
        record("int " + std::to_string(value) + " " + std::to_string(tag) + " " + std::to_string(senderId), current);
    }
    void receiveString(std::string, int, int, const Ice::Current&) override {}
    void announce(mirvek::net::ContactPrxPtr, const Ice::Current&) override {}

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

    // Calls that reached the servant, answered or still held.
    int arrivals() const { return _arrivals; }

    int closedConnections() const { return *_closed; }

    // While held, each call waits (at most the given time) before it is recorded and answered.
    void hold(std::chrono::milliseconds most)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holdFor = most;
    }

    // Each call takes this long before it is recorded and answered, as on a busy receiver.
    void delayEach(std::chrono::milliseconds delay)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _delayEach = delay;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holdFor = std::chrono::milliseconds(0);
        _released.notify_all();
    }

private:
    void record(std::string call, const Ice::Current& current)
    {
        ++_arrivals;
        watch(current.con);
        std::unique_lock<std::mutex> lock(_mutex);
        if(_delayEach.count() > 0)
        {
            const auto delay = _delayEach;
            lock.unlock();
            std::this_thread::sleep_for(delay);
            lock.lock();
        }
        if(_holdFor.count() > 0)
        {
            _released.wait_for(lock, _holdFor, [this] { return _holdFor.count() == 0; });
        }
        _calls.push_back(std::move(call));
    }

    void watch(const std::shared_ptr<Ice::Connection>& connection)
    {
        if(!connection)
        {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if(!_watched.insert(connection.get()).second)
            {
                return;
            }
        }
        auto closed = _closed;
        connection->setCloseCallback([closed](const std::shared_ptr<Ice::Connection>&) { ++*closed; });
    }

    mutable std::mutex _mutex;
    std::condition_variable _released;
    std::chrono::milliseconds _holdFor{0};
    std::chrono::milliseconds _delayEach{0};
    std::vector<std::string> _calls;
    std::set<const Ice::Connection*> _watched;
    std::atomic<int> _arrivals{0};
    std::shared_ptr<std::atomic<int>> _closed = std::make_shared<std::atomic<int>>(0);
};
