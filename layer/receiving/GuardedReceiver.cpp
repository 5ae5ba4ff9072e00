// An application's receiver as the layer calls it: what its callbacks throw stays with it.

#include "GuardedReceiver.h"

#include "Broadcast.h"
#include "Printable.h"

namespace collab
{

namespace
{

// Passes each callback on to the application's receiver inside guarded, which hands a thrown
// exception to threw. There it is counted, and reported if it is the first of its callback;
// reportCount later tells of the rest. Atomic flags and counters carry this state between threads
// without a lock. The names are indexed by Callback, so they have to stay in that enum's order.
const char* const callbackNames[] = {"receiveDouble", "receiveInt", "receiveString", "receiveMatrix", "memberEvent"};

}

GuardedReceiver::GuardedReceiver(std::shared_ptr<Receiver> receiver, Sink reports)
    : _receiver(std::move(receiver)), _reports(std::move(reports))
{
}

template <typename Call> void GuardedReceiver::guarded(Callback callback, Call&& call) noexcept
{
    try
    {
        call();
    }
    catch(...)
    {
        threw(callback, std::current_exception());
    }
}

void GuardedReceiver::threw(Callback callback, std::exception_ptr failure) noexcept
{
    // Counted before the flag is set, so reportCount, which reads the flags first, never subtracts
    // more than was caught.
    ++_caught;
    // The exchange lets one of several threads throwing at once see false and report. The flag
    // stays set even if the report fails, so it is not tried again.
    if(_reported[callback].exchange(true))
    {
        return;
    }
    try
    {
        // The exception's own text is escaped, so a line break in it becomes \x0a and the report
        // stays one line.
        _reports(std::string("collab-node: the application's ") + callbackNames[callback] + " threw (" +
                 printable(describeFailure(failure)) + "); the layer went on as if it had returned, and " +
                 "later exceptions of that callback are counted without a report\n");
    }
    catch(...)
    {
        // Out of memory for the report: the exception is counted all the same.
    }
}

void GuardedReceiver::reportCount()
{
    std::uint64_t reported = 0;
    for(const auto& once : _reported)
    {
        reported += once.load();
    }
    // Each set flag stands for one exception reported by itself: five from receiveInt and one from
    // receiveString make 6 - 2 = 4.
    const std::uint64_t unreported = _caught.load() - reported;
    // A repeated call stays silent until the number has grown, and then gives the whole number
    // again, not the increase.
    if(unreported > _counted.load())
    {
        _counted = unreported;
        _reports("collab-node: the application's receiver threw " + std::to_string(unreported) + " more " +
                 (unreported == 1 ? "exception" : "exceptions") + " from its callbacks\n");
    }
}

void GuardedReceiver::receiveDouble(double value, int tag, int senderId)
{
    // The lambda may capture by reference because guarded runs it before returning.
    guarded(Double, [&] { _receiver->receiveDouble(value, tag, senderId); });
}

void GuardedReceiver::receiveInt(int value, int tag, int senderId)
{
    guarded(Int, [&] { _receiver->receiveInt(value, tag, senderId); });
}

void GuardedReceiver::receiveString(const std::string& value, int tag, int senderId)
{
    guarded(String, [&] { _receiver->receiveString(value, tag, senderId); });
}

void GuardedReceiver::receiveMatrix(const Matrix& matrix, int tag, int senderId)
{
    guarded(MatrixValue, [&] { _receiver->receiveMatrix(matrix, tag, senderId); });
}

void GuardedReceiver::memberEvent(const MemberEvent& event)
{
    // An exception here would otherwise reach the layer code that is telling of the event, such as
    // an announcement being accepted.
    guarded(Event, [&] { _receiver->memberEvent(event); });
}

}
