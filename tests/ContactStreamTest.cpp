#include "ContactStream.h"
#include "CallEnds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using collab::ContactStream;
using collab::TroubleChange;
using namespace std::chrono_literals;

namespace
{

// Ends an admitted call and returns what changed in the stream's trouble.
TroubleChange finishCall(ContactStream& stream, const ContactStream::Ticket& ticket, bool succeeded,
                         ContactStream::Clock::time_point now, const std::string& why)
{
    TroubleChange change;
    EXPECT_TRUE(stream.finish(ticket.call, succeeded, now, why, change));
    return change;
}

// A stream without a proxy: admission and health need none.
class Stream : public testing::Test
{
protected:
    Stream() : stream("c", nullptr) { stream.addEntry(); }

    // Each admission is a send of its own unless the send number is given.
    ContactStream::Ticket admit(ContactStream::Clock::time_point now, std::uint64_t send = 0)
    {
        TroubleChange change;
        auto ticket = stream.admit(now, send ? send : ++sends, change);
        changes.push_back(change);
        return ticket;
    }

    TroubleChange fail(const ContactStream::Ticket& ticket, ContactStream::Clock::time_point now)
    {
        auto change = finishCall(stream, ticket, false, now, "Refused");
        changes.push_back(change);
        return change;
    }

    TroubleChange succeed(const ContactStream::Ticket& ticket, ContactStream::Clock::time_point now)
    {
        auto change = finishCall(stream, ticket, true, now, "");
        changes.push_back(change);
        return change;
    }

    int count(TroubleChange::Kind kind) const
    {
        int n = 0;
        for(const auto& c : changes)
        {
            n += c.kind == kind;
        }
        return n;
    }

    ContactStream stream;
    std::vector<TroubleChange> changes;
    std::uint64_t sends = 0;
    const ContactStream::Clock::time_point t0 = ContactStream::Clock::now();
};

TEST_F(Stream, BackOffDoublesUpToItsCapWhileFailing)
{
    auto ticket = admit(t0);
    ASSERT_TRUE(ticket.admitted);
    EXPECT_EQ(fail(ticket, t0).kind, TroubleChange::Kind::Began);
    EXPECT_FALSE(admit(t0 + 999ms).admitted);

    auto t = t0 + 1000ms;
    for(const auto backoff : {2000ms, 4000ms, 4000ms, 4000ms})
    {
        ticket = admit(t);
        ASSERT_TRUE(ticket.admitted) << "still passed over when its back-off ended";
        EXPECT_EQ(fail(ticket, t).kind, TroubleChange::Kind::None);
        EXPECT_FALSE(admit(t + backoff - 1ms).admitted) << backoff.count();
        t += backoff;
    }
    EXPECT_EQ(count(TroubleChange::Kind::Began), 1);
}

TEST_F(Stream, CallsThatFailTogetherCountAsOneFailure)
{
    // A burst on its way to a contact that died: all twenty calls fail, one back-off step.
    std::vector<ContactStream::Ticket> burst;
    for(int i = 0; i < 20; ++i)
    {
        burst.push_back(admit(t0));
    }
    for(const auto& ticket : burst)
    {
        fail(ticket, t0);
    }
    EXPECT_EQ(count(TroubleChange::Kind::Began), 1);
    EXPECT_TRUE(admit(t0 + ContactStream::firstBackoff).admitted) << "back-off grew past its first step";
    EXPECT_EQ(stream.inFlight(), 1u);
}

TEST_F(Stream, TroubleIsReportedOnceEachWayWithTheValuesPassedOver)
{
    auto ticket = admit(t0);
    fail(ticket, t0);
    for(int i = 0; i < 5; ++i)
    {
        EXPECT_FALSE(admit(t0 + 10ms).admitted);
    }
    auto retry = admit(t0 + 1000ms);
    auto late = admit(t0 + 1000ms);
    const auto ended = succeed(retry, t0 + 1001ms);
    EXPECT_EQ(ended.kind, TroubleChange::Kind::Ended);
    EXPECT_EQ(ended.passedOver, 5u);
    EXPECT_EQ(succeed(late, t0 + 1002ms).kind, TroubleChange::Kind::None);
    EXPECT_EQ(count(TroubleChange::Kind::Began), 1);
    EXPECT_EQ(count(TroubleChange::Kind::Ended), 1);

    // After a recovery the back-off starts again from its first step.
    fail(admit(t0 + 2000ms), t0 + 2000ms);
    EXPECT_TRUE(admit(t0 + 3000ms).admitted);
}

TEST_F(Stream, ASuccessOfACallStartedBeforeTheFailureDoesNotEndTheTrouble)
{
    auto first = admit(t0);
    auto second = admit(t0);
    fail(first, t0);
    EXPECT_EQ(succeed(second, t0 + 1ms).kind, TroubleChange::Kind::None);
    EXPECT_FALSE(admit(t0 + 500ms).admitted);
}

TEST_F(Stream, CallsInFlightAreBoundedPerEntry)
{
    std::vector<ContactStream::Ticket> held;
    for(std::size_t i = 0; i < ContactStream::callsPerEntry; ++i)
    {
        held.push_back(admit(t0, 1));
        ASSERT_TRUE(held.back().admitted);
    }
    for(int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(admit(t0, 1).admitted);
    }
    ASSERT_EQ(count(TroubleChange::Kind::Began), 1);
    EXPECT_EQ(stream.inFlight(), ContactStream::callsPerEntry);

    // Below the bound values go out again, but the trouble lasts while sends are cut short.
    succeed(held.back(), t0);
    held.pop_back();
    EXPECT_TRUE(admit(t0, 2).admitted);
    EXPECT_FALSE(admit(t0, 2).admitted);
    for(auto& ticket : held)
    {
        EXPECT_EQ(succeed(ticket, t0).kind, TroubleChange::Kind::None);
    }
    const auto later = t0 + ContactStream::keepsUpAfter;
    EXPECT_TRUE(admit(later, 3).admitted);
    EXPECT_EQ(count(TroubleChange::Kind::Ended), 0) << "send 2 did not reach it whole";
    // Send 3 reached it whole, but only two bursts' time without a value passed over ends it.
    EXPECT_TRUE(admit(later - 1ms, 4).admitted);
    EXPECT_EQ(count(TroubleChange::Kind::Ended), 0) << "ended while values were still being passed over";
    EXPECT_TRUE(admit(later, 5).admitted);
    ASSERT_EQ(count(TroubleChange::Kind::Ended), 1);
    EXPECT_EQ(changes.back().passedOver, 4u);
    EXPECT_EQ(count(TroubleChange::Kind::Began), 1);
}

TEST_F(Stream, TheBoundGrowsWithTheEntriesUpToALimit)
{
    EXPECT_EQ(stream.bound(), ContactStream::callsPerEntry);
    stream.addEntry();
    EXPECT_EQ(stream.bound(), 2 * ContactStream::callsPerEntry);
    for(int i = 0; i < 10000; ++i)
    {
        stream.addEntry();
    }
    EXPECT_EQ(stream.bound(), ContactStream::maxCallsPerContact);
}

TEST(QueuedCalls, ExtraWaitCoversEveryCallAheadInAFewSteps)
{
    std::vector<std::chrono::milliseconds> used;
    for(std::size_t ahead = 0; ahead <= 2 * ContactStream::extraWaitCalls; ++ahead)
    {
        const auto extra = ContactStream::extraWaitFor(ahead);
        const auto wanted =
            ContactStream::extraWaitPerCall * static_cast<int>(std::min(ahead, ContactStream::extraWaitCalls));
        EXPECT_GE(extra, wanted) << ahead << " ahead";
        // Never more than the longest step, and from a few calls ahead on at most twice the wait wanted.
        EXPECT_LE(extra, ContactStream::extraWaitSteps.back()) << ahead << " ahead";
        if(ahead >= 5)
        {
            EXPECT_LE(extra, 2 * wanted) << ahead << " ahead";
        }
        if(std::find(used.begin(), used.end(), extra) == used.end())
        {
            used.push_back(extra);
        }
    }
    EXPECT_EQ(ContactStream::extraWaitFor(0), 0ms);
    EXPECT_EQ(ContactStream::extraWaitFor(ContactStream::extraWaitCalls), 4000ms);
    // No extra wait, and one per step.
    EXPECT_EQ(used.size(), ContactStream::extraWaitSteps.size() + 1);
}

// Streams at one destination share its bound: the small one until a call there is answered
// (none yet, or the latest failed), the full one while its calls are answered.
TEST(Destination, StreamsAtOneDestinationShareItsBound)
{
    auto destination = std::make_shared<collab::DestinationCalls>(5, 3);
    ContactStream a("a", nullptr, destination), b("b", nullptr, destination);
    a.addEntry();
    b.addEntry();
    const auto t0 = ContactStream::Clock::now();
    TroubleChange change;
    std::vector<ContactStream::Ticket> held;
    for(int i = 0; i < 3; ++i)
    {
        held.push_back(a.admit(t0, 1, change));
        ASSERT_TRUE(held.back().admitted);
    }
    // Nothing answered yet, the destination is full: b is passed over and in trouble, a too.
    EXPECT_FALSE(b.admit(t0, 1, change).admitted);
    EXPECT_EQ(change.kind, TroubleChange::Kind::Began);
    EXPECT_EQ(change.reason, "3 calls unanswered at its address and port");
    EXPECT_FALSE(a.admit(t0, 1, change).admitted);
    EXPECT_EQ(destination->inFlight(), 3u);

    // A call that ends, whatever its outcome, gives its room back.
    finishCall(a, held.back(), false, t0, "Refused");
    held.pop_back();
    EXPECT_EQ(destination->inFlight(), 2u);
    const auto ticket = b.admit(t0, 2, change);
    ASSERT_TRUE(ticket.admitted);
    // An answer opens the full bound to every stream there.
    finishCall(b, ticket, true, t0, "");
    std::vector<ContactStream::Ticket> heldByB;
    for(int i = 0; i < 3; ++i)
    {
        heldByB.push_back(b.admit(t0, 3, change));
        ASSERT_TRUE(heldByB.back().admitted) << i;
    }
    EXPECT_EQ(destination->inFlight(), 5u);
    EXPECT_TRUE(destination->full());
    EXPECT_FALSE(a.admit(t0, 3, change).admitted);
    // A failure closes it again: 4 in flight are beyond the small bound.
    finishCall(b, heldByB.back(), false, t0, "Timeout");
    heldByB.pop_back();
    EXPECT_EQ(destination->inFlight(), 4u);
    EXPECT_TRUE(destination->full());
    for(const auto& t : held)
    {
        finishCall(a, t, true, t0, "");
    }
    for(const auto& t : heldByB)
    {
        finishCall(b, t, true, t0, "");
    }
    EXPECT_EQ(destination->inFlight(), 0u);
}

}

namespace
{

// The counts the node's metrics read: every value is either sent or passed over for one reason,
// and the counts keep adding up across trouble episodes, which the reports count afresh.
TEST_F(Stream, EveryValueIsCountedAsSentOrPassedOverWithItsReason)
{
    std::vector<ContactStream::Ticket> held;
    for(std::size_t i = 0; i < ContactStream::callsPerEntry; ++i)
    {
        held.push_back(admit(t0, 1));
    }
    for(int i = 0; i < 3; ++i)
    {
        admit(t0, 1); // at the bound
    }
    EXPECT_EQ(stream.valuesSent(), ContactStream::callsPerEntry);
    EXPECT_EQ(stream.passedOverAtBound(), 3u);
    EXPECT_EQ(stream.passedOverInBackoff(), 0u);

    EXPECT_EQ(stream.valuesLost(), 0u);
    for(const auto& ticket : held)
    {
        fail(ticket, t0 + 1ms);
    }
    EXPECT_EQ(stream.valuesLost(), ContactStream::callsPerEntry) << "every call that failed lost its value";
    for(int i = 0; i < 5; ++i)
    {
        admit(t0 + 2ms); // within the back-off
    }
    const auto retry = admit(t0 + 1ms + ContactStream::firstBackoff);
    ASSERT_TRUE(retry.admitted);
    succeed(retry, t0 + 2ms + ContactStream::firstBackoff);
    admit(t0 + 3ms + ContactStream::firstBackoff);

    EXPECT_EQ(stream.valuesSent(), ContactStream::callsPerEntry + 2);
    EXPECT_EQ(stream.passedOverAtBound(), 3u);
    EXPECT_EQ(stream.passedOverInBackoff(), 5u);
    EXPECT_EQ(stream.valuesLost(), ContactStream::callsPerEntry);
}

}

// The order in which four calls of one stream end, each call's end given twice in a row or
// again later; only the first end of each call counts.
struct EndOrder
{
    const char* name;
    std::vector<std::uint64_t> ends;
};

class EndsOfCalls : public testing::TestWithParam<EndOrder>
{
};

TEST_P(EndsOfCalls, EachCallEndsOnceWhateverTheOrderOfItsEnds)
{
    auto destination = std::make_shared<collab::DestinationCalls>(10, 10);
    ContactStream stream("c", nullptr, destination);
    stream.addEntry();
    const auto t0 = ContactStream::Clock::now();
    std::vector<ContactStream::Ticket> tickets;
    for(int i = 0; i < 4; ++i)
    {
        TroubleChange change;
        tickets.push_back(stream.admit(t0, 1, change));
        ASSERT_TRUE(tickets.back().admitted);
    }
    std::vector<bool> ended(tickets.size(), false);
    std::size_t open = tickets.size();
    for(const auto index : GetParam().ends)
    {
        TroubleChange change;
        const bool counted = stream.finish(tickets[index].call, true, t0, "", change);
        EXPECT_EQ(counted, !ended[index]) << "end of call " << index;
        if(counted)
        {
            ended[index] = true;
            --open;
        }
        EXPECT_EQ(stream.inFlight(), open);
        EXPECT_EQ(destination->inFlight(), open);
    }
    EXPECT_EQ(open, 0u) << "every call of the table ends";
    // Ends of calls never admitted count for nothing either.
    TroubleChange change;
    EXPECT_FALSE(stream.finish(tickets.back().call + 1, false, t0, "Refused", change));
    EXPECT_FALSE(stream.inTrouble());
    EXPECT_EQ(stream.valuesLost(), 0u);
    const auto next = stream.admit(t0, 2, change);
    ASSERT_TRUE(next.admitted);
    EXPECT_EQ(next.ahead, 0u);
    EXPECT_TRUE(stream.finish(next.call, true, t0, "", change));
}

INSTANTIATE_TEST_SUITE_P(Orders, EndsOfCalls,
                         testing::Values(EndOrder{"in_order", {0, 0, 1, 2, 3, 3}},
                                         EndOrder{"reversed", {3, 3, 2, 1, 0, 0, 3}},
                                         EndOrder{"interleaved", {2, 0, 2, 3, 0, 1, 1}},
                                         EndOrder{"first_last", {1, 2, 1, 3, 0, 2}}),
                         [](const testing::TestParamInfo<EndOrder>& info) { return std::string(info.param.name); });

namespace
{

// Streams that share their list's ends share its bound of calls in flight in three tiers:
// contacts whose latest call was not answered stop first, then calls beyond the first ones in
// flight at a destination (contacts that answer, but slowly), so that contacts that keep up
// keep room for their first calls beside many frozen and slow ones.
TEST(ListBound, FrozenAndSlowContactsLeaveRoomForThoseThatKeepUp)
{
    auto ends = std::make_shared<collab::CallEnds>([](const std::string&) {}, nullptr);
    const auto now = ContactStream::Clock::now();
    const std::size_t unansweredShare = ContactStream::maxCallsInFlight - ContactStream::callsKeptForAnswering;
    const std::size_t deepShare = ContactStream::maxCallsInFlight - ContactStream::callsKeptForShallow;
    const std::size_t perStream = ContactStream::maxCallsPerContact;
    const std::size_t first = ContactStream::callsPerEntry;
    const std::size_t slow = (deepShare - unansweredShare) / perStream;
    const std::size_t keepingUp = ContactStream::callsKeptForShallow / first;
    const std::size_t unanswered = unansweredShare / perStream + 1;
    std::vector<std::unique_ptr<ContactStream>> streams;
    for(std::size_t i = 0; i < slow + keepingUp + 1 + unanswered; ++i)
    {
        // Each stream has its own destination, with room for its whole bound.
        auto destination = std::make_shared<collab::DestinationCalls>(perStream, perStream);
        streams.push_back(std::make_unique<ContactStream>("c" + std::to_string(i), nullptr, destination, ends));
        for(std::size_t e = 0; e < perStream / ContactStream::callsPerEntry; ++e)
        {
            streams.back()->addEntry();
        }
    }
    std::uint64_t send = 0;
    // Admits calls on the stream until one is passed over; returns how many were admitted.
    auto fill = [&](ContactStream& stream, ContactStream::Ticket& refusal)
    {
        std::size_t admitted = 0;
        for(std::size_t i = 0; i <= perStream; ++i)
        {
            TroubleChange change;
            auto ticket = stream.admit(now, ++send, change);
            if(!ticket.admitted)
            {
                refusal = ticket;
                break;
            }
            ++admitted;
        }
        return admitted;
    };
    // The streams before the unanswered ones answer a first call.
    const std::size_t answering = slow + keepingUp + 1;
    for(std::size_t i = 0; i < answering; ++i)
    {
        TroubleChange change;
        const auto ticket = streams[i]->admit(now, ++send, change);
        ASSERT_TRUE(ticket.admitted);
        finishCall(*streams[i], ticket, true, now, "");
        ends->calls.ended();
    }
    ContactStream::Ticket refusal;
    std::size_t admitted = 0;
    for(std::size_t i = answering; i < streams.size(); ++i)
    {
        admitted += fill(*streams[i], refusal);
    }
    EXPECT_EQ(admitted, unansweredShare);
    EXPECT_TRUE(refusal.atListBound);
    EXPECT_FALSE(streams.back()->inTrouble()) << "the list's bound is no contact's trouble";
    EXPECT_EQ(streams.back()->passedOverAtBound(), 1u);

    // Slow contacts that answer take their whole bounds up to the share of calls beyond the first.
    admitted = 0;
    for(std::size_t i = 0; i < slow; ++i)
    {
        admitted += fill(*streams[i], refusal);
    }
    EXPECT_EQ(admitted, deepShare - unansweredShare);
    EXPECT_EQ(ends->calls.count(), deepShare);
    // Contacts that keep up still get their first calls, until the whole bound is reached.
    for(std::size_t i = slow; i < slow + keepingUp; ++i)
    {
        EXPECT_EQ(fill(*streams[i], refusal), first) << i;
        EXPECT_TRUE(refusal.atListBound);
    }
    EXPECT_EQ(fill(*streams[slow + keepingUp], refusal), 0u);
    EXPECT_TRUE(refusal.atListBound);
    EXPECT_EQ(ends->calls.count(), ContactStream::maxCallsInFlight);
    EXPECT_EQ(ends->calls.peak(), ContactStream::maxCallsInFlight);
}

}

namespace
{

// A proxy of several endpoints may connect to any of them: its calls take room at each, all or
// none, so that an endpoint of a contact's own beside a shared one gives it no room of its own.
TEST(Destination, AProxyOfSeveralEndpointsTakesRoomAtEachOfThem)
{
    auto shared = std::make_shared<collab::DestinationCalls>(3, 3);
    auto ownOfA = std::make_shared<collab::DestinationCalls>(3, 3);
    auto ownOfB = std::make_shared<collab::DestinationCalls>(3, 3);
    // a's own destination comes first: when the shared one is full, a's room there is given back.
    auto ofA = std::make_shared<collab::DestinationCalls>(
        std::vector<std::shared_ptr<collab::DestinationCalls>>{ownOfA, shared});
    auto ofB = std::make_shared<collab::DestinationCalls>(
        std::vector<std::shared_ptr<collab::DestinationCalls>>{shared, ownOfB});
    ContactStream a("a", nullptr, ofA), b("b", nullptr, ofB);
    a.addEntry();
    b.addEntry();
    const auto t0 = ContactStream::Clock::now();
    TroubleChange change;
    std::vector<ContactStream::Ticket> ofAHeld{a.admit(t0, 1, change), a.admit(t0, 1, change)};
    const auto ofBHeld = b.admit(t0, 1, change);
    ASSERT_TRUE(ofAHeld[0].admitted && ofAHeld[1].admitted && ofBHeld.admitted);
    EXPECT_EQ(shared->inFlight(), 3u);
    EXPECT_FALSE(a.admit(t0, 2, change).admitted);
    EXPECT_FALSE(b.admit(t0, 2, change).admitted);
    EXPECT_EQ(ownOfA->inFlight(), 2u) << "a call that did not start holds no room";
    EXPECT_EQ(ownOfB->inFlight(), 1u);
    EXPECT_EQ(ofA->inFlight(), 3u) << "the busiest of its destinations";
    EXPECT_TRUE(ofB->full());

    // An answer at one of them opens the full bound there only.
    finishCall(b, ofBHeld, true, t0, "");
    EXPECT_EQ(shared->inFlight(), 2u);
    EXPECT_EQ(ownOfB->inFlight(), 0u);
    for(const auto& ticket : ofAHeld)
    {
        finishCall(a, ticket, false, t0, "Refused");
    }
    EXPECT_EQ(shared->inFlight(), 0u);
    EXPECT_EQ(ownOfA->inFlight(), 0u);
}

}
