#pragma once

#include <ICELayer.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// A Contact servant that records what it receives, and can be made to hold its replies.
class RecordingContact : public mirvek::net::Contact
{
public:
    void receiveMatrix(mirvek::net::Matrix, int, int, const Ice::Current&) override {}
    void receiveDouble(double value, int tag, int senderId, const Ice::Current&) override
    {
        record("double " + std::to_string(value) + " " + std::to_string(tag) + " " + std::to_string(senderId));
    }
    void receiveInt(int value, int tag, int senderId, const Ice::Current&) override
    {
        record("int " + std::to_string(value) + " " + std::to_string(tag) + " " + std::to_string(senderId));
    }
    void receiveString(std::string, int, int, const Ice::Current&) override {}
    void announce(mirvek::net::ContactPrxPtr, const Ice::Current&) override {}

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }

    // While held, each call waits (at most the given time) before it is recorded and answered.
    void hold(std::chrono::milliseconds most)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holdFor = most;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holdFor = std::chrono::milliseconds(0);
        _released.notify_all();
    }

private:
    void record(std::string call)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if(_holdFor.count() > 0)
        {
            _released.wait_for(lock, _holdFor, [this] { return _holdFor.count() == 0; });
        }
        _calls.push_back(std::move(call));
    }

    mutable std::mutex _mutex;
    std::condition_variable _released;
    std::chrono::milliseconds _holdFor{0};
    std::vector<std::string> _calls;
};
