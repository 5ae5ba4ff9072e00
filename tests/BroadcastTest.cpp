#include "Broadcast.h"
#include "IceFixture.h"
#include "RecordingContact.h"

#include <thread>

using mirvek::net::ContactPrx;
using namespace std::chrono_literals;

namespace
{

class Broadcasting : public IceFixture
{
protected:
    std::shared_ptr<RecordingContact> addContact(const std::string& name)
    {
        auto servant = std::make_shared<RecordingContact>();
        contacts.append(serve(servant, name));
        return servant;
    }

    void appendDead()
    {
        // Nothing listens on the discard port of loopback: the connection is refused.
        contacts.append(Ice::uncheckedCast<ContactPrx>(client->stringToProxy("dead:tcp -h 127.0.0.1 -p 9")));
    }

    void sendInt(int value, int tag, int senderId)
    {
        collab::broadcast(contacts, [=](const mirvek::net::ContactPrxPtr& c, const collab::CallSucceeded& ok,
                                        const collab::CallFailed& failed)
                          { c->receiveIntAsync(value, tag, senderId, ok, failed); });
    }

    void sendDouble(double value, int tag, int senderId)
    {
        collab::broadcast(contacts, [=](const mirvek::net::ContactPrxPtr& c, const collab::CallSucceeded& ok,
                                        const collab::CallFailed& failed)
                          { c->receiveDoubleAsync(value, tag, senderId, ok, failed); });
    }

    collab::ContactList contacts;
};

TEST_F(Broadcasting, EmptyListCallsNobody)
{
    EXPECT_NO_THROW(sendInt(1, 1, 1));
    EXPECT_EQ(contacts.size(), 0u);
}

TEST_F(Broadcasting, EveryEntryReceivesEachValueInOrderOncePerEntry)
{
    auto x = addContact("x");
    auto y = addContact("y");
    contacts.append(contacts.snapshot()[0].proxy); // x stands twice
    sendInt(7, 2, 4);
    sendDouble(1.0, 1, 4);
    sendInt(1, 1, 4);
    EXPECT_EQ(x->calls(), (std::vector<std::string>{"int 7 2 4", "int 7 2 4", "double 1.000000 1 4",
                                                    "double 1.000000 1 4", "int 1 1 4", "int 1 1 4"}));
    EXPECT_EQ(y->calls(), (std::vector<std::string>{"int 7 2 4", "double 1.000000 1 4", "int 1 1 4"}));
}

TEST_F(Broadcasting, AContactAppendedBetweenSendsGetsTheNextOne)
{
    auto x = addContact("x");
    sendInt(1, 1, 1);
    auto late = addContact("late");
    sendInt(2, 1, 1);
    EXPECT_EQ(x->calls(), (std::vector<std::string>{"int 1 1 1", "int 2 1 1"}));
    EXPECT_EQ(late->calls(), (std::vector<std::string>{"int 2 1 1"}));
}

TEST_F(Broadcasting, ADeadContactStopsNobodyAndIsReportedOnce)
{
    auto before = addContact("before");
    appendDead();
    auto after = addContact("after");

    testing::internal::CaptureStderr();
    for(int i = 0; i < 5; ++i)
    {
        sendInt(i, 1, 1);
    }
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(before->calls().size(), 5u);
    EXPECT_EQ(after->calls().size(), 5u);
    EXPECT_EQ(contacts.size(), 3u);
    const auto first = errors.find("dead");
    ASSERT_NE(first, std::string::npos) << errors;
    EXPECT_NE(errors.find("is not answering"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("dead", errors.find('\n', first)), std::string::npos) << "reported more than once:\n"
                                                                                << errors;
}

TEST_F(Broadcasting, AContactThatNeverRepliesIsGivenUpWithinTheBound)
{
    auto stuck = addContact("stuck");
    auto healthy = addContact("healthy");
    stuck->hold(20s);

    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    sendInt(1, 1, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string errors = testing::internal::GetCapturedStderr();
    stuck->release();

    EXPECT_LT(took, 8s) << "a send waited far beyond the call bound";
    EXPECT_GE(took, 1s) << "the send did not wait for the slow contact at all";
    EXPECT_EQ(healthy->calls().size(), 1u);
    EXPECT_NE(errors.find("InvocationTimeoutException"), std::string::npos) << errors;

    // In its back-off the stuck contact is passed over; the healthy one is still reached.
    sendInt(2, 1, 1);
    EXPECT_EQ(healthy->calls().size(), 2u);
}

TEST_F(Broadcasting, AContactThatRecoversIsReachedAgainAndReportedOnce)
{
    auto flaky = addContact("flaky");
    flaky->hold(20s);
    testing::internal::CaptureStderr();
    sendInt(1, 1, 1);
    flaky->release();
    std::this_thread::sleep_for(collab::ContactHealth::firstBackoff + 100ms);
    sendInt(2, 1, 1);
    const std::string errors = testing::internal::GetCapturedStderr();

    const auto calls = flaky->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "int 2 1 1");
    EXPECT_NE(errors.find("is not answering"), std::string::npos) << errors;
    EXPECT_NE(errors.find("answers again"), std::string::npos) << errors;
}

TEST(ContactListConcurrency, AppendsDuringWalksAreNeitherLostNorDisturbing)
{
    Ice::InitializationData init;
    init.properties = collab::nodeDefaultProperties();
    auto communicator = Ice::initialize(init);
    std::vector<mirvek::net::ContactPrxPtr> proxies;
    for(int i = 0; i < 8; ++i)
    {
        proxies.push_back(Ice::uncheckedCast<ContactPrx>(
            communicator->stringToProxy("c" + std::to_string(i) + ":tcp -h 127.0.0.1 -p 9")));
    }

    collab::ContactList list;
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
                    ASSERT_TRUE(entry.health);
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
    communicator->destroy();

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
