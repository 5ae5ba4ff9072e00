/*
 * Turns each callback of a layer into one Event, appended to a single list under a mutex, so that
 * a test's thread can block until enough of them have come. The receiving methods and memberEvent
 * all go through add, which wakes the waiters; the reading methods copy events out under the same
 * mutex. Nothing is ever removed from the list, so counts run from construction and a wait for
 * something that has already come returns at once.
 */
#pragma once

#include "collab/Receiver.h"

#include <algorithm>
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
        // "double", "int", "string", "matrix", or a member event's: "reached", "announced",
        // "trouble", "again"
        std::string kind;
        double number = 0;
        // A string's value, or for a member event the contact, followed for "trouble" by " | " and
        // the reason.
        std::string text;
        collab::Matrix matrix;
        int tag = 0;
        int senderId = 0;
        std::uint64_t passedOver = 0;
        // Stays -1 for values, whose initialisers stop at senderId.
        int memberId = -1;
    };

    void receiveDouble(double value, int tag, int senderId) override { add({"double", value, "", {}, tag, senderId}); }
    // The explicit conversion is needed: braces reject the narrowing from int to double.
    void receiveInt(int value, int tag, int senderId) override { add({"int", double(value), "", {}, tag, senderId}); }
    void receiveString(const std::string& value, int tag, int senderId) override
    {
        add({"string", 0, value, {}, tag, senderId});
    }
    void receiveMatrix(const collab::Matrix& matrix, int tag, int senderId) override
    {
        add({"matrix", 0, "", matrix, tag, senderId});
    }
    void memberEvent(const collab::MemberEvent& member) override
    {
        Event event{kindOf(member.kind()), 0, member.contact(), {}, 0, 0};
        if(member.kind() == collab::MemberEvent::Kind::InTrouble)
        {
            // The reason goes behind the contact, so that the text of every member event still
            // begins with the contact's name.
            event.text += " | " + member.reason();
        }
        event.passedOver = member.passedOver();
        event.memberId = member.id();
        add(event);
    }

    static std::string kindOf(collab::MemberEvent::Kind kind)
    {
        switch(kind)
        {
        case collab::MemberEvent::Kind::Reached:
            return "reached";
        case collab::MemberEvent::Kind::Announced:
            return "announced";
        case collab::MemberEvent::Kind::InTrouble:
            return "trouble";
        case collab::MemberEvent::Kind::AnswersAgain:
            break;
        }
        return "again";
    }

    // Waits, at most `most`, until `count` events of the kind have come; returns them all.
    std::vector<Event> waitFor(const std::string& kind, std::size_t count,
                               std::chrono::milliseconds most = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The outcome of the wait is dropped: after a timeout the caller gets the fewer events
        // that came, and has to check the size.
        _changed.wait_for(lock, most, [&] { return ofKindLocked(kind).size() >= count; });
        return ofKindLocked(kind);
    }

    std::vector<Event> ofKind(const std::string& kind)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return ofKindLocked(kind);
    }

    // The member events, in the order they came.
    std::vector<Event> memberEvents()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<Event> found;
        for(const auto& event : _events)
        {
            if(isMemberEvent(event))
            {
                found.push_back(event);
            }
        }
        return found;
    }

    // Waits, at most `most`, until `count` member events have come; returns them all.
    std::vector<Event> waitForMemberEvents(std::size_t count, std::chrono::milliseconds most = std::chrono::seconds(10))
    {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait_for(lock, most,
                              [&]
                              { return std::count_if(_events.begin(), _events.end(), isMemberEvent) >= long(count); });
        }
        // The inner block has released the mutex by now, as memberEvents locks it again and a
        // std::mutex is not recursive. Events that come in between are returned too, so there can
        // be more than `count`.
        return memberEvents();
    }

    // Counts the values received so far without waiting; member events are left out.
    std::size_t values()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::size_t count = 0;
        for(const auto& event : _events)
        {
            count += event.kind == "double" || event.kind == "int" || event.kind == "string" || event.kind == "matrix";
        }
        return count;
    }

private:
    static bool isMemberEvent(const Event& event)
    {
        return event.kind == "reached" || event.kind == "announced" || event.kind == "trouble" || event.kind == "again";
    }

    void add(Event event)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _events.push_back(std::move(event));
        }
        // Notified after the unlock, so that a woken waiter need not block on a mutex still held
        // here.
        _changed.notify_all();
    }

    // The caller must hold _mutex. waitFor calls this from its wait's predicate, where locking
    // again would deadlock.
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
