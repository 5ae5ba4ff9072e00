#include "Broadcast.h"
#include "IceFixture.h"
#include "NodeCommunicator.h"
#include "RecordingContact.h"
#include "StderrReports.h"

#include <algorithm>
#include <thread>

using mirvek::net::ContactPrx;
using namespace std::chrono_literals;

namespace
{

// Long enough for any call to end within the node's 2 s bound, also under a sanitizer.
constexpr auto callsEnd = 8s;

class Broadcasting : public IceFixture
{
protected:
    // Contacts of one fixture share the server's adapter; each gets a connection of its own, as
    // contacts that are nodes of their own do, so that one held dispatch holds no other contact.
    std::shared_ptr<RecordingContact> addContact(const std::string& name)
    {
        auto servant = std::make_shared<RecordingContact>();
        contacts.append(serve(servant, name)->ice_connectionId(name));
        return servant;
    }

    void appendDead()
    {
        // Nothing listens on the discard port of loopback: the connection is refused.
        contacts.append(Ice::uncheckedCast<ContactPrx>(client->stringToProxy("dead:tcp -h 127.0.0.1 -p 9")));
    }

    collab::SendCounts sendInt(int value, int tag, int senderId)
    {
        return collab::broadcast(contacts, [=](const mirvek::net::ContactPrxPtr& c, const collab::CallSucceeded& ok,
                                               const collab::CallFailed& failed, const collab::CallSent& sent)
                                 { c->receiveIntAsync(value, tag, senderId, ok, failed, sent); });
    }

    void sendDouble(double value, int tag, int senderId)
    {
        collab::broadcast(contacts, [=](const mirvek::net::ContactPrxPtr& c, const collab::CallSucceeded& ok,
                                        const collab::CallFailed& failed, const collab::CallSent& sent)
                          { c->receiveDoubleAsync(value, tag, senderId, ok, failed, sent); });
    }

    // One send, then waits (bounded) until each of its calls has ended.
    collab::SendCounts sendIntAndWait(int value)
    {
        const auto counts = sendInt(value, 1, 1);
        EXPECT_TRUE(contacts.waitForCalls(callsEnd)) << "a call did not end within the bound";
        return counts;
    }

    collab::ContactList contacts{reportsToStderr()};
};

TEST_F(Broadcasting, EmptyListCallsNobody)
{
    EXPECT_NO_THROW(sendInt(1, 1, 1));
    EXPECT_EQ(contacts.size(), 0u);
    EXPECT_TRUE(contacts.waitForCalls(0ms));
}

TEST_F(Broadcasting, EveryEntryReceivesEachValueInOrderOncePerEntry)
{
    auto x = addContact("x");
    auto y = addContact("y");
    contacts.append(contacts.snapshot()[0].proxy); // x stands twice
    const auto counts = sendInt(7, 2, 4);
    EXPECT_EQ(counts.started, 3u) << "a contact counts once per entry";
    EXPECT_EQ(counts.passedOver, 0u);
    sendDouble(1.0, 1, 4);
    sendInt(1, 1, 4);
    ASSERT_TRUE(contacts.waitForCalls(callsEnd));
    EXPECT_EQ(x->calls(), (std::vector<std::string>{"int 7 2 4", "int 7 2 4", "double 1.000000 1 4",
                                                    "double 1.000000 1 4", "int 1 1 4", "int 1 1 4"}));
    EXPECT_EQ(y->calls(), (std::vector<std::string>{"int 7 2 4", "double 1.000000 1 4", "int 1 1 4"}));
}

TEST_F(Broadcasting, PipelinedBurstsArriveInOrderAlsoThroughTwoFormsOfOneProxy)
{
    auto x = addContact("x");
    // The same contact as start-up writes it (TCP only, no options) and as it announces itself.
    const auto endpoint = std::dynamic_pointer_cast<Ice::TCPEndpointInfo>(adapter->getEndpoints().front()->getInfo());
    ASSERT_TRUE(endpoint);
    contacts.append(
        Ice::uncheckedCast<ContactPrx>(client->stringToProxy("x:tcp -h 127.0.0.1 -p " + std::to_string(endpoint->port)))
            ->ice_connectionId("other"));
    ASSERT_EQ(contacts.snapshot()[0].stream, contacts.snapshot()[1].stream);

    std::vector<std::string> expected;
    for(int burst = 0; burst < 5; ++burst)
    {
        // All the calls of one burst are in flight at once.
        for(int i = 0; i < 10; ++i)
        {
            sendDouble(1.0, burst, 1);
            sendInt(i, burst, 1);
            for(const auto& line : {"double 1.000000 ", "double 1.000000 "})
            {
                expected.push_back(line + std::to_string(burst) + " 1");
            }
            for(int copy = 0; copy < 2; ++copy)
            {
                expected.push_back("int " + std::to_string(i) + " " + std::to_string(burst) + " 1");
            }
        }
        ASSERT_TRUE(contacts.waitForCalls(callsEnd));
    }
    EXPECT_EQ(x->calls(), expected);
}

TEST_F(Broadcasting, AContactAppendedBetweenSendsGetsTheNextOne)
{
    auto x = addContact("x");
    sendIntAndWait(1);
    auto late = addContact("late");
    sendIntAndWait(2);
    EXPECT_EQ(x->calls(), (std::vector<std::string>{"int 1 1 1", "int 2 1 1"}));
    EXPECT_EQ(late->calls(), (std::vector<std::string>{"int 2 1 1"}));
}

TEST_F(Broadcasting, ADeadContactStopsNobodyAndIsReportedOnce)
{
    auto before = addContact("before");
    appendDead();
    auto after = addContact("after");

    testing::internal::CaptureStderr();
    std::vector<collab::SendCounts> counts;
    for(int i = 0; i < 5; ++i)
    {
        counts.push_back(sendIntAndWait(i));
    }
    const std::string errors = testing::internal::GetCapturedStderr();

    // The first call to the dead contact starts and is lost; the sends after it pass it over
    // in its back-off, or start a call again once it is over.
    EXPECT_EQ(counts[0].started, 3u);
    EXPECT_EQ(counts[0].passedOver, 0u);
    std::uint64_t startedToDead = 0;
    for(const auto& send : counts)
    {
        EXPECT_EQ(send.started + send.passedOver, 3u);
        startedToDead += send.started - 2;
    }
    const auto dead = contacts.snapshot()[1].stream;
    EXPECT_EQ(dead->valuesSent(), startedToDead);
    EXPECT_EQ(dead->valuesLost(), startedToDead);
    EXPECT_EQ(dead->passedOverInBackoff(), 5 - startedToDead);
    EXPECT_EQ(contacts.snapshot()[0].stream->valuesLost(), 0u);

    EXPECT_EQ(before->calls().size(), 5u);
    EXPECT_EQ(after->calls().size(), 5u);
    EXPECT_EQ(contacts.size(), 3u);
    const auto first = errors.find("dead");
    ASSERT_NE(first, std::string::npos) << errors;
    EXPECT_NE(errors.find("is not answering (ConnectionRefusedException)"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("dead", errors.find('\n', first)), std::string::npos) << "reported more than once:\n"
                                                                                << errors;
}

TEST_F(Broadcasting, ASendDoesNotWaitForAContactThatNeverReplies)
{
    auto stuck = addContact("stuck");
    auto healthy = addContact("healthy");
    stuck->hold(20s);

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    sendInt(1, 1, 1);
    const auto sendTook = std::chrono::steady_clock::now() - start;
    // The healthy contact is answered while the stuck one still holds its call.
    for(int i = 0; i < 200 && healthy->calls().empty(); ++i)
    {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(healthy->calls().size(), 1u);
    EXPECT_EQ(stuck->arrivals(), 1);
    EXPECT_LT(sendTook, 1s) << "the send waited for a reply";

    ASSERT_TRUE(contacts.waitForCalls(callsEnd));
    const auto callTook = std::chrono::steady_clock::now() - start;
    EXPECT_GE(callTook, 1s) << "the stuck call ended before its bound";

    // In its back-off the stuck contact is passed over; the healthy one is still reached.
    sendIntAndWait(2);
    EXPECT_EQ(stuck->arrivals(), 1) << "called within its back-off";
    EXPECT_EQ(healthy->calls().size(), 2u);

    // Once the back-off is over it is called again.
    std::this_thread::sleep_for(collab::ContactStream::firstBackoff + 200ms);
    stuck->release();
    sendIntAndWait(3);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stuck->arrivals(), 2);
    EXPECT_EQ(healthy->calls().size(), 3u);
    EXPECT_NE(errors.find("stuck:tcp -h 127.0.0.1 -p "), std::string::npos) << errors;
    EXPECT_NE(errors.find("is not answering (InvocationTimeoutException)"), std::string::npos) << errors;
    EXPECT_NE(errors.find("answers again (1 value passed over)"), std::string::npos) << errors;
}

TEST_F(Broadcasting, ABusyContactAnswersAWholeBurstThatTakesLongerThanOneCallsBound)
{
    // Each call takes 120 ms, one after another: the twentieth is answered after 2.4 s, past one
    // call's 2 s but within its own bound, which counts the calls queued ahead of it (4 s), with
    // room for a slow machine's hops between the calls.
    auto busy = addContact("busy");
    // A first call opens the connection and a first burst, answered slowly enough that its
    // calls queue, prepares the stream's proxies for queued calls, as a node's first bursts do.
    sendIntAndWait(0);
    busy->delayEach(5ms);
    for(int i = 0; i < 20; ++i)
    {
        sendInt(i, 1, 1);
    }
    ASSERT_TRUE(contacts.waitForCalls(callsEnd));
    std::this_thread::sleep_for(200ms);
    busy->delayEach(120ms);
    testing::internal::CaptureStderr();
    for(int i = 0; i < 20; ++i)
    {
        sendInt(i, 1, 1);
    }
    ASSERT_TRUE(contacts.waitForCalls(callsEnd));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(busy->calls().size(), 41u);
    EXPECT_EQ(errors, "");
}

TEST_F(Broadcasting, QueuedCallsGoThroughAFewCopiesThatHoldTheStreamsConnection)
{
    addContact("queued");
    sendIntAndWait(0);
    const auto stream = contacts.snapshot().front().stream;
    const auto bound = stream->proxy()->ice_getInvocationTimeout();
    for(const int round : {1, 2})
    {
        SCOPED_TRACE(round == 1 ? "first connection" : "after a reconnection");
        const auto connection = stream->proxy()->ice_getCachedConnection();
        ASSERT_TRUE(connection);
        // The first call to see a connection goes through the stream's proxy.
        EXPECT_EQ(stream->proxyFor(1), stream->proxy());
        std::vector<mirvek::net::ContactPrxPtr> copies;
        for(std::size_t ahead = 1; ahead <= 2 * collab::ContactStream::extraWaitCalls; ++ahead)
        {
            // A copy is used once it holds the connection; until then calls go through the
            // stream's proxy.
            auto queued = stream->proxyFor(ahead);
            for(int wait = 0; wait < 500 && queued == stream->proxy(); ++wait)
            {
                std::this_thread::sleep_for(10ms);
                queued = stream->proxyFor(ahead);
            }
            ASSERT_NE(queued, stream->proxy()) << ahead << " ahead";
            EXPECT_EQ(queued->ice_getInvocationTimeout(), bound + collab::ContactStream::extraWaitFor(ahead).count())
                << ahead << " ahead";
            EXPECT_EQ(queued->ice_getCachedConnection(), connection) << ahead << " ahead";
            // Not fixed: its calls show in Ice's metrics under the contact's endpoints.
            EXPECT_FALSE(queued->ice_isFixed()) << ahead << " ahead";
            EXPECT_EQ(queued->ice_toString(), stream->proxy()->ice_toString()) << ahead << " ahead";
            if(std::find(copies.begin(), copies.end(), queued) == copies.end())
            {
                copies.push_back(queued);
            }
        }
        EXPECT_EQ(copies.size(), collab::ContactStream::extraWaitSteps.size());
        EXPECT_EQ(stream->proxyFor(0), stream->proxy());
        // A new connection gets copies of its own.
        connection->close(Ice::ConnectionClose::Forcefully);
        std::this_thread::sleep_for(100ms);
        testing::internal::CaptureStderr();
        sendIntAndWait(round); // may fail on the closed connection
        std::this_thread::sleep_for(collab::ContactStream::firstBackoff + 100ms);
        sendIntAndWait(round);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(stream->proxy()->ice_getCachedConnection(), connection);
    }
}

TEST_F(Broadcasting, ATimedOutCallClosesTheConnectionItUsed)
{
    for(const bool usedBefore : {false, true})
    {
        SCOPED_TRACE(usedBefore ? "proxy used before" : "fresh proxy");
        collab::ContactList list{reportsToStderr()};
        auto servant = std::make_shared<RecordingContact>();
        list.append(serve(servant, usedBefore ? "used" : "fresh"));
        const auto send = [&list]
        {
            collab::broadcast(list, [](const mirvek::net::ContactPrxPtr& c, const collab::CallSucceeded& ok,
                                       const collab::CallFailed& failed, const collab::CallSent& sent)
                              { c->receiveIntAsync(1, 1, 1, ok, failed, sent); });
            return list.waitForCalls(callsEnd);
        };
        testing::internal::CaptureStderr();
        if(usedBefore)
        {
            ASSERT_TRUE(send());
            ASSERT_EQ(servant->calls().size(), 1u);
        }
        servant->hold(20s);
        ASSERT_TRUE(send());
        EXPECT_EQ(servant->closedConnections(), 0);
        // The server notices the close once the held dispatch lets it read the connection again;
        // a connection left open would stay so for Ice's idle timeout of a minute.
        servant->release();
        for(int i = 0; i < 300 && servant->closedConnections() == 0; ++i)
        {
            std::this_thread::sleep_for(10ms);
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(servant->closedConnections(), 1);
    }
}

TEST_F(Broadcasting, ACallInFlightEndsAndIsCountedAfterItsListIsGone)
{
    auto servant = std::make_shared<RecordingContact>();
    const auto proxy = serve(servant, "outlived");
    servant->hold(20s);
    std::shared_ptr<collab::CallCounter> calls;
    {
        collab::ContactList list{reportsToStderr()};
        list.append(proxy);
        calls = list.calls();
        collab::broadcast(list, [](const mirvek::net::ContactPrxPtr& c, const collab::CallSucceeded& ok,
                                   const collab::CallFailed& failed, const collab::CallSent& sent)
                          { c->receiveIntAsync(1, 1, 1, ok, failed, sent); });
        ASSERT_EQ(calls->count(), 1u);
    }
    // The stream holds itself while its call is in flight; its end reaches the count that the
    // list shared with it.
    servant->release();
    EXPECT_TRUE(calls->waitIdle(callsEnd));
    EXPECT_EQ(servant->calls(), (std::vector<std::string>{"int 1 1 1"}));
}

// Each way an announced proxy can be set up, listed after a healthy entry of the same servant.
struct ModeCase
{
    const char* name;
    std::function<mirvek::net::ContactPrxPtr(const mirvek::net::ContactPrxPtr&)> variant;
    bool delivered;
};

class ProxyModes : public Broadcasting, public testing::WithParamInterface<ModeCase>
{
};

TEST_P(ProxyModes, EveryCallEndsAndNoEntryStarvesAnother)
{
    const auto& mode = GetParam();
    auto servant = std::make_shared<RecordingContact>();
    auto good = serve(servant, "c");
    contacts.append(good);
    contacts.append(mode.variant(good));

    testing::internal::CaptureStderr();
    for(int i = 0; i < 3; ++i)
    {
        sendIntAndWait(i);
    }
    const std::string errors = testing::internal::GetCapturedStderr();

    std::vector<std::string> expected;
    for(int i = 0; i < 3; ++i)
    {
        for(int copy = 0; copy < (mode.delivered ? 2 : 1); ++copy)
        {
            expected.push_back("int " + std::to_string(i) + " 1 1");
        }
    }
    EXPECT_EQ(servant->calls(), expected) << errors;
    const auto reports = std::count(errors.begin(), errors.end(), '\n');
    EXPECT_EQ(reports, mode.delivered ? 0 : 1) << errors;
    if(!mode.delivered)
    {
        EXPECT_NE(errors.find("is not answering"), std::string::npos) << errors;
    }
}

mirvek::net::ContactPrxPtr udpOnly(const mirvek::net::ContactPrxPtr& proxy)
{
    Ice::EndpointSeq udp;
    for(const auto& endpoint : proxy->ice_getEndpoints())
    {
        if(endpoint->getInfo()->datagram())
        {
            udp.push_back(endpoint);
        }
    }
    return proxy->ice_endpoints(udp)->ice_datagram();
}

INSTANTIATE_TEST_SUITE_P(
    Announced, ProxyModes,
    testing::Values(ModeCase{"twoway", [](const auto& p) { return p->ice_twoway(); }, true},
                    ModeCase{"oneway", [](const auto& p) { return p->ice_oneway(); }, true},
                    ModeCase{"batch_oneway", [](const auto& p) { return p->ice_batchOneway(); }, true},
                    ModeCase{"datagram", [](const auto& p) { return p->ice_datagram(); }, true},
                    ModeCase{"batch_datagram", [](const auto& p) { return p->ice_batchDatagram(); }, true},
                    ModeCase{"datagram_without_tcp", udpOnly, false},
                    ModeCase{"secure", [](const auto& p) { return p->ice_secure(true); }, false}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Ways in which the function that starts a call can behave.
struct StarterCase
{
    const char* name;
    // Called with the callbacks; may keep them in `kept` to end the call later, or in `parked`
    // to end it only when the test is over (as Ice ends every call when it shuts down: a call in
    // flight holds its stream).
    std::function<void(const collab::CallSucceeded&, const collab::CallFailed&, std::vector<collab::CallSucceeded>&,
                       std::vector<collab::CallSucceeded>&)>
        start;
    std::size_t inFlightAfterSend;
    bool reportsTrouble;
};

class CallStarters : public testing::TestWithParam<StarterCase>
{
protected:
    void SetUp() override { list.append(ice.proxy("c:tcp -h 127.0.0.1 -p 9")); }

    NodeCommunicator ice;
    collab::ContactList list{reportsToStderr()};
};

TEST_P(CallStarters, EveryCallEndsExactlyOnceAndNoSendWaits)
{
    const auto& c = GetParam();
    std::vector<collab::CallSucceeded> kept;
    std::vector<collab::CallSucceeded> parked;
    const collab::CallStarter starter = [&](const mirvek::net::ContactPrxPtr&, const collab::CallSucceeded& ok,
                                            const collab::CallFailed& failed, const collab::CallSent&)
    { c.start(ok, failed, kept, parked); };

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    collab::broadcast(list, starter);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(list.calls()->count(), c.inFlightAfterSend);
    // A call that Ice ends after its start function threw is not counted a second time.
    for(const auto& ok : kept)
    {
        ok();
    }
    EXPECT_EQ(list.calls()->count(), c.inFlightAfterSend);
    EXPECT_EQ(list.snapshot()[0].stream->inFlight(), c.inFlightAfterSend);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("is not answering") != std::string::npos, c.reportsTrouble) << errors;
    EXPECT_EQ(errors.find("answers again"), std::string::npos) << errors;
    for(const auto& ok : parked)
    {
        ok();
    }
    EXPECT_EQ(list.calls()->count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, CallStarters,
    testing::Values(
        StarterCase{"ends_at_once", [](const auto& ok, const auto&, auto&, auto&) { ok(); }, 0, false},
        StarterCase{"fails_at_once",
                    [](const auto&, const auto& failed, auto&, auto&)
                    { failed(std::make_exception_ptr(Ice::ConnectionRefusedException(__FILE__, __LINE__))); },
                    0, true},
        // The layer's own stop ends its calls so: that is no trouble of the contact.
        StarterCase{"ended_by_the_stop",
                    [](const auto&, const auto& failed, auto&, auto&)
                    { failed(std::make_exception_ptr(Ice::CommunicatorDestroyedException(__FILE__, __LINE__))); },
                    0, false},
        StarterCase{"never_ends", [](const auto& ok, const auto&, auto&, auto& parked) { parked.push_back(ok); }, 1,
                    false},
        StarterCase{"ends_then_throws",
                    [](const auto& ok, const auto&, auto&, auto&)
                    {
                        ok();
                        throw std::bad_alloc();
                    },
                    0, false},
        StarterCase{"hands_off_then_throws",
                    [](const auto& ok, const auto&, auto& kept, auto&)
                    {
                        kept.push_back(ok);
                        throw std::bad_alloc();
                    },
                    0, true}),
    [](const testing::TestParamInfo<StarterCase>& info) { return std::string(info.param.name); });

TEST_F(CallStarters, ACallThatNeverEndsHoldsNoMoreThanTheBound)
{
    // The calls end only when the test is over.
    std::vector<collab::CallSucceeded> parked;
    const collab::CallStarter neverEnds = [&parked](const mirvek::net::ContactPrxPtr&, const collab::CallSucceeded& ok,
                                                    const collab::CallFailed&, const collab::CallSent&)
    { parked.push_back(ok); };
    testing::internal::CaptureStderr();
    const auto sends = 3 * collab::ContactStream::callsPerEntry;
    for(std::size_t i = 0; i < sends; ++i)
    {
        collab::broadcast(list, neverEnds);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(list.calls()->count(), collab::ContactStream::callsPerEntry);
    EXPECT_FALSE(list.waitForCalls(10ms));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("is not answering (40 calls unanswered)"), std::string::npos) << errors;
    for(const auto& ok : parked)
    {
        ok();
    }
    EXPECT_TRUE(list.waitForCalls(10ms));
}

TEST(ContactListConcurrency, AppendsDuringWalksAreNeitherLostNorDisturbing)
{
    const NodeCommunicator ice;
    std::vector<mirvek::net::ContactPrxPtr> proxies;
    for(int i = 0; i < 8; ++i)
    {
        proxies.push_back(ice.proxy("c" + std::to_string(i) + ":tcp -h 127.0.0.1 -p 9"));
    }

    collab::ContactList list{reportsToStderr()};
    const int appenders = 4;
    const int perAppender = 2000;
    std::atomic<bool> stop{false};
    std::atomic<int> walks{0};
    std::thread walker(
        [&]
        {
            std::size_t lastSize = 0;
            while(!stop)
            {
                const auto snapshot = list.snapshot();
                // A walk sees a prefix that only grows, every entry whole.
                ASSERT_GE(snapshot.size(), lastSize);
                for(const auto& entry : snapshot)
                {
                    ASSERT_TRUE(entry.proxy);
                    ASSERT_TRUE(entry.stream);
                }
                lastSize = snapshot.size();
                ++walks;
            }
        });
    std::vector<std::thread> threads;
    for(int t = 0; t < appenders; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for(int i = 0; i < perAppender; ++i)
                {
                    list.append(proxies[static_cast<std::size_t>(t * 2 + i % 2)]);
                    if(i == perAppender / 2)
                    {
                        // An append that returned before a walk began is seen by that walk.
                        const auto seen = list.snapshot();
                        bool found = false;
                        for(const auto& entry : seen)
                        {
                            found = found || entry.proxy == proxies[static_cast<std::size_t>(t * 2 + i % 2)];
                        }
                        EXPECT_TRUE(found);
                    }
                }
            });
    }
    for(auto& t : threads)
    {
        t.join();
    }
    stop = true;
    walker.join();

    const auto all = list.snapshot();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(appenders * perAppender));
    std::map<mirvek::net::ContactPrxPtr, int> perProxy;
    for(const auto& entry : all)
    {
        ++perProxy[entry.proxy];
    }
    for(const auto& proxy : proxies)
    {
        EXPECT_EQ(perProxy[proxy], perAppender / 2);
    }
    EXPECT_GT(walks.load(), 0);
}

}
