#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace collab
{

// Whether a contact answers, shared by every list entry that designates the same proxy.
// A contact whose call failed is passed over for a back-off that doubles while it keeps
// failing (1 s, 2 s, then 4 s), so one dead node does not hold every send.
class ContactHealth
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Change
    {
        None,
        StartedFailing,
        Recovered
    };

    static constexpr std::chrono::milliseconds firstBackoff{1000};
    static constexpr std::chrono::milliseconds maxBackoff{4000};

    explicit ContactHealth(std::string name);

    const std::string& name() const { return _name; }

    // False while the contact is within its back-off.
    bool shouldCall(Clock::time_point now) const;

    Change recordSuccess();
    Change recordFailure(Clock::time_point now);

private:
    const std::string _name;
    mutable std::mutex _mutex;
    bool _failing = false;
    std::chrono::milliseconds _backoff{0};
    Clock::time_point _retryAt{};
};

}
