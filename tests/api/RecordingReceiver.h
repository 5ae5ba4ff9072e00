#pragma once

#include "collab/Receiver.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// What a layer handed its receiver, in the order it came, for the tests to wait on and read.
class RecordingReceiver : public collab::Receiver
{
public:
    struct Event
    {
        std::string kind; // "double", "int", "string", "matrix", "trouble", "again"
        double number = 0;
        std::string text;
        collab::Matrix matrix;
        int tag = 0;
        int senderId = 0;
        std::uint64_t passedOver = 0;
    };

    void receiveDouble(double value, int tag, int senderId) override { add({"double", value, "", {}, tag, senderId}); }
    void receiveInt(int value, int tag, int senderId) override { add({"int", double(value), "", {}, tag, senderId}); }
    void receiveString(const std::string& value, int tag, int senderId) override
    {
        add({"string", 0, value, {}, tag, senderId});
    }
    void receiveMatrix(const collab::Matrix& matrix, int tag, int senderId) override
    {
        add({"matrix", 0, "", matrix, tag, senderId});
    }
    void contactInTrouble(const std::string& contact, const std::string& reason) override
    {
        add({"trouble", 0, contact + " | " + reason, {}, 0, 0});
    }
    void contactAnswersAgain(const std::string& contact, std::uint64_t passedOver) override
    {
        Event event{"again", 0, contact, {}, 0, 0};
        event.passedOver = passedOver;
        add(event);
    }

    // Waits, at most `most`, until `count` events of the kind have come; returns them all.
    std::vector<Event> waitFor(const std::string& kind, std::size_t count,
                               std::chrono::milliseconds most = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, most, [&] { return ofKindLocked(kind).size() >= count; });
        return ofKindLocked(kind);
    }

    std::vector<Event> ofKind(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return ofKindLocked(kind);
    }

    std::size_t values()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::size_t count = 0;
        for(const auto& event : _events)
        {
            count += event.kind != "trouble" && event.kind != "again";
        }
        return count;
    }

private:
    void add(Event event)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back(std::move(event));
        }
        _changed.notify_all();
    }

    std::vector<Event> ofKindLocked(const std::string& kind) const
    {
        std::vector<Event> found;
        for(const auto& event : _events)
        {
            if(event.kind == kind)
            {
                found.push_back(event);
            }
        }
        return found;
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Event> _events;
};
