// One contact's ordered calls, their bound and its health.

#pragma once

#include "CallEnds.h"
#include "DestinationCalls.h"

#include <ICELayer.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace collab
{

// What changed in a contact's trouble, for the node's report on standard error.
struct TroubleChange
{
    enum class Kind
    {
        None,
        Began,
        Ended
    };
    Kind kind = Kind::None;
    std::string reason;           // why it began
    std::uint64_t passedOver = 0; // values passed over while it lasted
};

class QueuedProxies;

// One contact's ordered stream of calls, shared by every list entry that designates it. All
// its calls go through one proxy, so they leave on one connection in the order they were
// started. It bounds the calls in flight and keeps the contact's health: a contact whose call
// failed is passed over for a back-off that doubles while it keeps failing (1 s, 2 s, 4 s).
class ContactStream : public std::enable_shared_from_this<ContactStream>
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds firstBackoff{1000};
    static constexpr std::chrono::milliseconds maxBackoff{4000};
    // Two bursts' worth of values per list entry, up to a bound for the whole contact, and the
    // same bound for all contacts at one destination, so that a contact that stands in the list
    // many times, or many identities at one address, cannot make the node hold without limit.
    static constexpr std::size_t callsPerEntry = 40;
    static constexpr std::size_t maxCallsPerContact = 1000;
    // The bound of a destination none of whose calls has been answered since its latest failure
    // (or ever): a burst's worth for many entries, far below what a frozen port would hold.
    static constexpr std::size_t maxCallsUnanswered = 200;
    static constexpr std::chrono::seconds keepsUpAfter{4};
    // The calls in flight of a whole list, whatever the number of its contacts and destinations,
    // so that many frozen contacts on many ports cannot make the node hold their calls without
    // limit. Contacts whose latest call was not answered (failing, or not called yet) get at most
    // the bound less a share kept for those that answer, so that frozen ones cannot take the room
    // that the calls of answering contacts need.
    static constexpr std::size_t maxCallsInFlight = 10000;
    static constexpr std::size_t callsKeptForAnswering = 8000;
    // Calls beyond the first callsPerEntry in flight at a destination (a contact that answers,
    // but slowly) leave a share for the first calls of every destination, so that contacts that
    // keep up, a burst or two in flight each, keep room beside many slow ones.
    static constexpr std::size_t callsKeptForShallow = 2000;

    // A call queued behind others on its stream may wait longer, since its bound counts from
    // when the calls ahead of it are answered: a receiver busy with a whole group's bursts
    // answers the last values of each later than the first. It gets at least extraWaitPerCall
    // per call ahead, up to extraWaitCalls of them, rounded up to the next of a few steps, so
    // that a stream needs one proxy copy per step rather than one per place in its queue. A
    // contact that stopped answering still fails at the bound: its first call times out then
    // and closes the connection, which ends the calls behind it.
    static constexpr std::chrono::milliseconds extraWaitPerCall{100};
    static constexpr std::size_t extraWaitCalls = 40;
    static constexpr std::array<std::chrono::milliseconds, 4> extraWaitSteps{
        {std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
         std::chrono::milliseconds(4000)}};

    // The extra wait of a call with the given number of calls ahead of it on an open connection.
    static std::chrono::milliseconds extraWaitFor(std::size_t ahead);

    // A call's admission: whether it may start, its number among the stream's calls (in the
    // order they were admitted, from 0), and how many calls of the stream were in flight ahead
    // of it.
    struct Ticket
    {
        bool admitted = false;
        std::uint64_t call = 0;
        std::size_t ahead = 0;
        bool atListBound = false; // passed over at the bound of the list's calls in flight
    };

    // The destination, when given, bounds the calls in flight of every stream there together;
    // the ends, when given, are where the ends of the stream's calls go (see broadcast), and
    // their count of calls in flight bounds those of all streams that share them: an admitted
    // call is counted there until its end reaches them.
    ContactStream(std::string name, mirvek::net::ContactPrxPtr proxy,
                  std::shared_ptr<DestinationCalls> destination = nullptr, std::shared_ptr<CallEnds> ends = nullptr);

    const std::string& name() const { return _name; }
    const mirvek::net::ContactPrxPtr& proxy() const { return _proxy; }
    const std::shared_ptr<DestinationCalls>& destination() const { return _destination; }
    const std::shared_ptr<CallEnds>& ends() const { return _ends; }

    // The proxy for a call with the given number of calls ahead of it: behind others on an open
    // connection, a copy of the stream's proxy with its invocation timeout lengthened by
    // extraWaitFor(ahead), once that copy holds the same connection (so that its calls keep
    // their place in the stream's order); otherwise the stream's proxy. The copies, one per
    // step of extra wait, are made together when a call first queues on a connection, and
    // dropped when the connection changes; see QueuedProxies.
    mirvek::net::ContactPrxPtr proxyFor(std::size_t ahead);

    // One more list entry designates this contact; each entry adds to the bound.
    void addEntry();

    // The id of the member behind the contact, once the layer knows it (-1 until then); the
    // first id it learns stays.
    int memberId() const { return _memberId.load(std::memory_order_relaxed); }
    void learnMemberId(int id);

    // The member announced itself again (after a restart, say): a back-off it is in ends at
    // once, so that the next value goes to it, as if a call had been answered. The bounds of
    // calls in flight stay as they are, so that announcements cannot make a contact that does
    // not answer take more calls.
    TroubleChange endBackoff();

    // Whether a value of the given send goes out now; a value within the back-off or beyond the
    // bound is passed over and counted. A contact that reached its bound is in trouble until a
    // whole send reached it and nothing was passed over for two bursts' time, so that one that
    // hovers at its bound is reported once; sends are numbered in the order they start.
    // A stream owned by shared pointers holds itself while it has calls in flight, so that their
    // ends find it even when nothing else holds it any more.
    Ticket admit(Clock::time_point now, std::uint64_t send, TroubleChange& change);

    // The end of an admitted call, by its number; false, with nothing changed, for a call that
    // has already ended, so that each call ends once whichever of its ends comes first. Only
    // calls started under the latest verdict change the verdict, so the calls of one burst that
    // fail together count as one failure; each failed call counts as a value lost. The end of
    // the last call in flight lets go of the stream's hold on itself: a caller that still uses
    // the stream afterwards holds it first.
    bool finish(std::uint64_t call, bool succeeded, Clock::time_point now, const std::string& why,
                TroubleChange& change);

    // The connection the stream's calls go out on, as far as it knows: looked up when a call
    // starts and, for a call that waited for a connection, when its request went out. Ice
    // detaches a connection from the proxy by the time a call on it fails, so a call that timed
    // out finds here the connection to close. False when the proxy had no connection yet.
    bool noteConnection();
    // Closes the connection last noted, if any, so that the next call connects afresh.
    void closeConnection();

    std::size_t inFlight() const;
    // Failing, or at its bound, as the node's reports last told.
    bool inTrouble() const;
    std::size_t bound() const;

    // Values admitted since the stream was made, and values passed over within a back-off or at
    // the bound; read without the stream's lock, for the node's metrics.
    std::uint64_t valuesSent() const { return _sent.load(std::memory_order_relaxed); }
    std::uint64_t passedOverInBackoff() const { return _passedOverInBackoff.load(std::memory_order_relaxed); }
    std::uint64_t passedOverAtBound() const { return _passedOverAtBound.load(std::memory_order_relaxed); }
    // Values whose call was admitted and then failed or timed out: lost in flight.
    std::uint64_t valuesLost() const { return _lost.load(std::memory_order_relaxed); }

private:
    bool troubled() const { return _failing || _saturated; }
    bool destinationFull() const { return _destination && _destination->full(); }
    TroubleChange changeFrom(bool wasTroubled, const std::string& why);
    std::size_t boundLocked() const;
    // The most calls in flight of the whole list under which a call of this stream may start:
    // less for a contact that has not answered, and for a call beyond its destination's first.
    std::size_t listBound(bool deep) const;
    // Marks a call ended; false if it had ended already.
    bool closeCall(std::uint64_t call);
    void passOver(std::uint64_t send, Clock::time_point now);

    const std::string _name;
    const mirvek::net::ContactPrxPtr _proxy;
    const std::shared_ptr<DestinationCalls> _destination;
    const std::shared_ptr<QueuedProxies> _queued;
    const std::shared_ptr<CallEnds> _ends;
    mutable std::mutex _mutex;
    std::shared_ptr<ContactStream> _self; // while calls are in flight
    std::shared_ptr<Ice::Connection> _connection;
    std::size_t _entries = 0;
    std::size_t _inFlight = 0;
    bool _failing = false;
    bool _answered = false; // its latest call that ended was answered
    bool _saturated = false;
    std::chrono::milliseconds _backoff{0};
    Clock::time_point _retryAt{};
    std::uint64_t _verdictFrom = 0; // the first call admitted under the latest verdict
    // The calls in flight: those numbered from _firstOpen to _nextCall, but for those that
    // ended before a call ahead of them (usually none).
    std::uint64_t _firstOpen = 0;
    std::uint64_t _nextCall = 0;
    std::vector<std::uint64_t> _endedAhead;
    std::uint64_t _passedOver = 0;
    std::uint64_t _lastPassedOverSend = 0;
    Clock::time_point _lastPassedOverAt{};
    std::atomic<int> _memberId{-1};
    std::atomic<std::uint64_t> _sent{0};
    std::atomic<std::uint64_t> _passedOverInBackoff{0};
    std::atomic<std::uint64_t> _passedOverAtBound{0};
    std::atomic<std::uint64_t> _lost{0};
};

}
