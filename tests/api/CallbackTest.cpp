// What an application's receiver may do from its callbacks: stop or destroy its layer, and throw.

#include "LayerHelpers.h"
#include "LogSink.h"
#include "RecordingReceiver.h"
#include "collab/Layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

namespace
{

using namespace std::chrono_literals;

// A gate that callbacks wait at until the test opens it, at most `most` (so that a test that
// fails still ends).
class Gate
{
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _open = true;
        }
        _changed.notify_all();
    }

    bool wait(std::chrono::milliseconds most = 20s)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, most, [this] { return _open; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
};

// A receiver whose callbacks can be made to act: to wait at a gate, to run an action once, to
// throw. It records what it was handed first, and on which thread each callback ran.
class ActingReceiver : public RecordingReceiver
{
public:
    // Runs once, from the first callback of the kind ("double", "trouble"), on that callback's
    // thread; `acted` opens when it has returned.
    std::string actOn;
    std::function<void()> action;
    Gate acted;
    std::atomic<bool> actionReturned{false};
    std::thread::id actionThread;
    // Each double waits at this gate first, when set; doubleHeld opens as the first one does.
    Gate* holdDoubles = nullptr;
    Gate doubleHeld;
    // Each callback throws once it has recorded its event.
    bool throws = false;

    void receiveDouble(double value, int tag, int senderId) override
    {
        if(holdDoubles)
        {
            doubleHeld.open();
            holdDoubles->wait();
        }
        RecordingReceiver::receiveDouble(value, tag, senderId);
        after("double");
    }
    void receiveInt(int value, int tag, int senderId) override
    {
        RecordingReceiver::receiveInt(value, tag, senderId);
        after("int");
    }
    void receiveString(const std::string& value, int tag, int senderId) override
    {
        RecordingReceiver::receiveString(value, tag, senderId);
        after("string");
    }
    void receiveMatrix(const collab::Matrix& matrix, int tag, int senderId) override
    {
        RecordingReceiver::receiveMatrix(matrix, tag, senderId);
        after("matrix");
    }
    void memberEvent(const collab::MemberEvent& event) override
    {
        if(event.kind() == collab::MemberEvent::Kind::InTrouble)
        {
            troubleThread = std::this_thread::get_id();
        }
        RecordingReceiver::memberEvent(event);
        after(kindOf(event.kind()));
    }

    std::atomic<std::thread::id> troubleThread{};

private:
    void after(const std::string& kind)
    {
        if(action && actOn == kind && !_acting.exchange(true))
        {
            actionThread = std::this_thread::get_id();
            action();
            actionReturned = true;
            acted.open();
        }
        if(throws)
        {
            throw std::runtime_error(std::string("the application cannot take a ") + kind);
        }
    }

    std::atomic<bool> _acting{false};
};

// Whether a layer can listen on the port, tried until it can, at most `most`: the port of a
// layer that stopped is free once its communicator is destroyed.
bool portFreeWithin(int port, std::chrono::milliseconds most)
{
    const auto deadline = std::chrono::steady_clock::now() + most;
    for(;;)
    {
        collab::Layer probe(optionsFor(98, port, {}, nullptr));
        try
        {
            probe.start();
            return true;
        }
        catch(const collab::LayerError&)
        {
        }
        if(std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
}

TEST(Callbacks, StopOrDestroyTheLayerFromACallbackReturns)
{
    struct Case
    {
        const char* name;
        const char* callback; // "double": a value received; "trouble": a call that timed out on Ice's thread
        bool destroy;         // the Layer itself, rather than stop()
    };
    const Case cases[] = {
        {"stop from receiveDouble", "double", false},
        {"destroy from receiveDouble", "double", true},
        {"stop from a member event", "trouble", false},
        {"destroy from a member event", "trouble", true},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<ActingReceiver>();
        const int port = freePort("127.0.0.1");
        auto layer = std::make_unique<collab::Layer>(optionsFor(1, port, {}, seen));
        layer->start();
        seen->actOn = c.callback;
        seen->action = [&layer, &c]
        {
            if(c.destroy)
            {
                layer.reset();
            }
            else
            {
                layer->stop();
            }
        };

        // The other member: it sends a double to the layer, or it holds the layer's double past
        // the call bound of 2 s, so that the layer's call fails on one of Ice's threads.
        Gate release;
        auto otherSeen = std::make_shared<ActingReceiver>();
        otherSeen->holdDoubles = &release;
        collab::Layer other(optionsFor(2, 0, {{1, "127.0.0.1", port}}, otherSeen));
        other.start();
        ASSERT_TRUE(waitContacts(*layer, 1));
        if(std::string(c.callback) == "double")
        {
            other.sendDouble(1.5, 1);
        }
        else
        {
            layer->sendDouble(2.5, 1);
        }

        const bool returned = seen->acted.wait(20s);
        release.open();
        EXPECT_TRUE(returned);
        if(!returned)
        {
            // Left as it is: its stop waits for the very dispatch it runs in.
            layer.release();
            continue;
        }
        EXPECT_NE(seen->actionThread, std::this_thread::get_id());
        if(c.destroy)
        {
            EXPECT_FALSE(layer);
            EXPECT_TRUE(portFreeWithin(port, 20s));
            continue;
        }
        EXPECT_FALSE(layer->running());
        // A start after it finds its port free: it waits for the stop to finish.
        layer->start();
        EXPECT_TRUE(layer->running());
        EXPECT_EQ(layer->ownPort(), port);
        layer->stop();
    }
}

TEST(Callbacks, ExceptionsOfTroubleCallbacksLeaveTheLayerWhole)
{
    RecordingSink log;
    auto seen = std::make_shared<ActingReceiver>();
    seen->throws = true;
    auto options = optionsFor(1, 0, {}, seen);
    options.setLogSink(log.sink());
    // No call of the sender's times out while the test holds it.
    options.setProperty("Ice.Default.InvocationTimeout", "60000");
    collab::Layer sender(options);
    sender.start();

    // A contact that answers nothing: the sender's 41st value finds it at its bound of 40 calls
    // in flight, on the sending thread; the contact behind it, which answers each value before
    // the next is sent, gets every value all the same.
    Gate release;
    auto frozenSeen = std::make_shared<ActingReceiver>();
    frozenSeen->holdDoubles = &release;
    auto frozen = std::make_unique<collab::Layer>(optionsFor(2, 0, {{1, "127.0.0.1", sender.ownPort()}}, frozenSeen));
    frozen->start();
    ASSERT_TRUE(waitContacts(sender, 1));
    auto behindSeen = std::make_shared<RecordingReceiver>();
    collab::Layer behind(optionsFor(3, 0, {{1, "127.0.0.1", sender.ownPort()}}, behindSeen));
    behind.start();
    ASSERT_TRUE(waitContacts(sender, 2));
    constexpr int values = 45;
    for(int i = 0; i < values; ++i)
    {
        EXPECT_NO_THROW(sender.sendDouble(i, 1)) << i;
        ASSERT_EQ(behindSeen->waitFor("double", i + 1, 20s).size(), std::size_t(i + 1));
    }
    ASSERT_EQ(seen->ofKind("trouble").size(), 1u);
    EXPECT_EQ(seen->troubleThread.load(), std::this_thread::get_id());
    release.open();
    // Every call ends, the ones whose ends told a throwing callback of the trouble included.
    EXPECT_TRUE(sender.waitForCalls(20s));
    frozen.reset();

    // A contact that has gone: its call fails on one of Ice's threads, and the callback of its
    // trouble throws there; once it is back, the callback of its recovery throws there too.
    collab::Layer member(optionsFor(4, 0, {{1, "127.0.0.1", sender.ownPort()}}, nullptr));
    member.start();
    ASSERT_TRUE(waitContacts(sender, 3));
    const int memberPort = member.ownPort();
    member.stop();
    const auto ofMember = [&seen, memberPort](const char* kind)
    {
        std::size_t count = 0;
        for(const auto& event : seen->ofKind(kind))
        {
            count += event.text.find("-p " + std::to_string(memberPort)) != std::string::npos;
        }
        return count;
    };
    sender.sendInt(7, 1);
    EXPECT_EQ(seen->waitFor("trouble", 2, 20s).size(), 2u);
    EXPECT_EQ(ofMember("trouble"), 1u);
    EXPECT_NE(seen->troubleThread.load(), std::this_thread::get_id());
    EXPECT_TRUE(sender.waitForCalls(20s));

    auto backSeen = std::make_shared<RecordingReceiver>();
    collab::Layer back(optionsFor(4, memberPort, {}, backSeen));
    back.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while(ofMember("again") == 0 && std::chrono::steady_clock::now() < deadline)
    {
        sender.sendInt(8, 1);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(ofMember("again"), 1u);
    EXPECT_TRUE(sender.waitForCalls(20s));
    EXPECT_FALSE(backSeen->waitFor("int", 1).empty());
    EXPECT_FALSE(behindSeen->waitFor("int", 1).empty());
    // Each callback's first exception is reported, with what it said: memberEvent's first is
    // the frozen member's announcement.
    EXPECT_EQ(log.waitFor("memberEvent threw").size(), 1u) << log.text();
    EXPECT_EQ(log.holding("the application cannot take a announced").size(), 1u) << log.text();
    EXPECT_EQ(log.holding("memberEvent threw")[0].severity, collab::Severity::Warning);
}

TEST(Callbacks, AReceiversExceptionIsNotTheSendersFailure)
{
    RecordingSink log;
    auto senderSeen = std::make_shared<RecordingReceiver>();
    collab::Layer sender(optionsFor(1, 0, {}, senderSeen).setLogSink(log.sink()));
    sender.start();
    auto seen = std::make_shared<ActingReceiver>();
    seen->throws = true;
    collab::Layer receiver(optionsFor(2, 0, {{1, "127.0.0.1", sender.ownPort()}}, seen).setLogSink(log.sink()));
    receiver.start();
    ASSERT_TRUE(waitContacts(sender, 1));

    // One call at a time, each after the one before has ended: a failed call would put the
    // receiver in its back-off, and the next value would be passed over.
    constexpr int rounds = 3;
    for(int round = 0; round < rounds; ++round)
    {
        sender.sendDouble(round, 1);
        EXPECT_TRUE(sender.waitForCalls(20s));
        sender.sendInt(round, 2);
        EXPECT_TRUE(sender.waitForCalls(20s));
        sender.sendString("s", 3);
        EXPECT_TRUE(sender.waitForCalls(20s));
        sender.sendMatrix({1.0, 2.0}, 4);
        EXPECT_TRUE(sender.waitForCalls(20s));
    }
    for(const char* kind : {"double", "int", "string", "matrix"})
    {
        EXPECT_EQ(seen->waitFor(kind, rounds).size(), std::size_t(rounds)) << kind;
    }
    EXPECT_TRUE(senderSeen->ofKind("trouble").empty());
    const auto contacts = sender.contacts();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].valuesSent(), std::uint64_t(4 * rounds));
    EXPECT_EQ(contacts[0].passedOver(), 0u);
    EXPECT_FALSE(contacts[0].inTrouble());

    // Reported by the receiving layer once per callback, not once per value; Ice, which no
    // exception reached, warns of nothing.
    for(const char* callback :
        {"receiveDouble threw", "receiveInt threw", "receiveString threw", "receiveMatrix threw"})
    {
        const auto reports = log.waitFor(callback);
        ASSERT_EQ(reports.size(), 1u) << callback << "\n" << log.text();
        EXPECT_EQ(reports[0].layerId, 2);
    }
    EXPECT_EQ(log.holding("dispatch exception").size(), 0u) << log.text();
    EXPECT_EQ(log.holding("not answering").size(), 0u) << log.text();
}

TEST(Callbacks, ASlowCallbackHoldsUpOnlyItsOwnSender)
{
    Gate release;
    auto seen = std::make_shared<ActingReceiver>();
    seen->holdDoubles = &release;
    collab::Layer receiver(optionsFor(1, 0, {}, seen));
    receiver.start();
    const std::vector<Peer> toReceiver{{1, "127.0.0.1", receiver.ownPort()}};
    collab::Layer slow(optionsFor(2, 0, toReceiver, nullptr));
    slow.start();
    collab::Layer other(optionsFor(3, 0, toReceiver, nullptr));
    other.start();
    ASSERT_TRUE(waitContacts(slow, 1));
    ASSERT_TRUE(waitContacts(other, 1));

    // The slow sender's value waits in its callback; the other sender's values, on their own
    // connection, are taken meanwhile.
    slow.sendDouble(1.0, 1);
    ASSERT_TRUE(seen->doubleHeld.wait());
    constexpr std::size_t values = 20;
    for(std::size_t i = 0; i < values; ++i)
    {
        other.sendInt(static_cast<int>(i), 2);
    }
    const auto ints = seen->waitFor("int", values);
    EXPECT_EQ(ints.size(), values);
    EXPECT_TRUE(seen->ofKind("double").empty()) << "the slow callback returned before the others came";
    for(std::size_t i = 0; i < ints.size(); ++i)
    {
        EXPECT_EQ(ints[i].senderId, 3);
    }
    release.open();
    EXPECT_EQ(seen->waitFor("double", 1).size(), 1u);
}

}
