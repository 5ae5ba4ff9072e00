// An application's receiver as the layer calls it: what its callbacks throw stays with it.

#pragma once

#include "collab/Receiver.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace collab
{

// Calls the application's receiver and catches whatever a callback throws, so that an exception
// reaches neither the layer's bookkeeping (a call's end, a send's walk of the contacts) nor the
// member that sent the value, whose call is answered as usual. The first exception of each
// callback is reported, with what it says; the others are counted, and the count is reported
// once (see reportCount). Safe to call from any number of threads at once.
class GuardedReceiver : public Receiver
{
public:
    using Sink = std::function<void(const std::string&)>;

    GuardedReceiver(std::shared_ptr<Receiver> receiver, Sink reports);

    void receiveDouble(double value, int tag, int senderId) override;
    void receiveInt(int value, int tag, int senderId) override;
    void receiveString(const std::string& value, int tag, int senderId) override;
    void receiveMatrix(const Matrix& matrix, int tag, int senderId) override;
    void memberEvent(const MemberEvent& event) override;

    // Reports how many exceptions were caught beyond those reported one by one, if any were.
    void reportCount();

private:
    enum Callback
    {
        Double,
        Int,
        String,
        MatrixValue,
        Event,
        Callbacks
    };

    template <typename Call> void guarded(Callback callback, Call&& call) noexcept;
    void threw(Callback callback, std::exception_ptr failure) noexcept;

    const std::shared_ptr<Receiver> _receiver;
    const Sink _reports;
    std::array<std::atomic<bool>, Callbacks> _reported{};
    std::atomic<std::uint64_t> _caught{0};
    std::atomic<std::uint64_t> _counted{0}; // caught and reported by count already
};

}
