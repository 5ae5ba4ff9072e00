// A layer's starts and stops as an application meets them: what it hands out, what it holds up
// while it starts, and what its restarts leave behind.

#include "LayerHelpers.h"
#include "ProcessHelpers.h"
#include "collab/Layer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

TEST(Lifecycle, OwnHostOutlivesTheLayersRestarts)
{
    static_assert(!std::is_reference<decltype(std::declval<const collab::Layer&>().ownHost())>::value,
                  "ownHost hands out a copy, not a reference into one start's state");
    collab::Layer layer(optionsFor(1, 0, {}, nullptr));
    layer.start();
    const std::string& host = layer.ownHost();
    layer.stop();
    layer.start();
    layer.stop();
    EXPECT_EQ(host, "127.0.0.1");
}

// A TCP port on 127.0.0.1 that takes connections and never says a word, as a peer that hangs.
class SilentPeer
{
public:
    SilentPeer()
    {
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if(bind(_listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(_listener, 4) == 0 &&
           getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        {
            port = ntohs(address.sin_port);
        }
    }
    ~SilentPeer() { hangUp(); }

    // Waits, at most `most`, for a connection; whether one came.
    bool accepted(std::chrono::milliseconds most)
    {
        pollfd entry{_listener, POLLIN, 0};
        if(poll(&entry, 1, int(most.count())) != 1)
        {
            return false;
        }
        _connection = accept(_listener, nullptr, nullptr);
        return _connection >= 0;
    }

    // Closes everything, so that whoever waits on this peer learns it is gone.
    void hangUp()
    {
        for(int* fd : {&_connection, &_listener})
        {
            if(*fd >= 0)
            {
                close(*fd);
                *fd = -1;
            }
        }
    }

    int port = 0;

private:
    int _listener = -1;
    int _connection = -1;
};

TEST(Lifecycle, AStartThatWaitsOnAPeerHoldsUpNothingElse)
{
    SilentPeer silent;
    ASSERT_GT(silent.port, 0);
    // The peer is waited on for a minute, far beyond what the checks below allow themselves.
    auto options = optionsFor(1, 0, {{2, "127.0.0.1", silent.port}}, nullptr);
    options.setProperty("Ice.Override.ConnectTimeout", "60000");
    options.setProperty("Ice.Default.InvocationTimeout", "60000");
    collab::Layer layer(options);
    auto started = std::async(std::launch::async, [&layer] { layer.start(); });
    ASSERT_TRUE(silent.accepted(20s));

    // While start waits on the peer, the layer answers and its sends return.
    auto others = std::async(std::launch::async,
                             [&layer]
                             {
                                 const bool running = layer.running();
                                 const auto contacts = layer.contacts().size();
                                 layer.sendDouble(1.0, 1);
                                 layer.sendString("x", 2);
                                 return !running && contacts == 0;
                             });
    const bool answered = others.wait_for(20s) == std::future_status::ready;
    // Start then finds the peer gone and goes on without it.
    silent.hangUp();
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    EXPECT_NO_THROW(started.get());
    EXPECT_TRUE(answered);
    EXPECT_TRUE(others.get());
    EXPECT_TRUE(layer.running());
    EXPECT_TRUE(layer.contacts().empty());
}

// Whether something listens on the port of 127.0.0.1.
bool listening(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

TEST(Lifecycle, AStopDuringAStartEndsItBeforeReturning)
{
    SilentPeer silent;
    ASSERT_GT(silent.port, 0);
    const int port = freePort("127.0.0.1");
    // The peer would hold the walk for a minute; the stop must not wait for that.
    auto options = optionsFor(1, port, {{2, "127.0.0.1", silent.port}}, nullptr);
    options.setProperty("Ice.Override.ConnectTimeout", "60000");
    options.setProperty("Ice.Default.InvocationTimeout", "60000");
    collab::Layer layer(options);
    auto started = std::async(std::launch::async, [&layer] { layer.start(); });
    ASSERT_TRUE(silent.accepted(20s));
    ASSERT_TRUE(listening(port));

    auto stopped = std::async(std::launch::async, [&layer] { layer.stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready) << "the stop waited for the walk";
    // Once the stop returned, the endpoints of the start are closed and a start may follow at once
    // (the first one's thread may still be on its way out of start()).
    EXPECT_FALSE(layer.running());
    EXPECT_FALSE(listening(port));
    silent.hangUp();
    EXPECT_NO_THROW(layer.start());
    EXPECT_TRUE(layer.running());
    // The start that the stop ended says so.
    ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
    try
    {
        started.get();
        ADD_FAILURE() << "the start went on after the stop";
    }
    catch(const collab::LayerError& error)
    {
        EXPECT_EQ(error.kind(), collab::ErrorKind::State) << error.what();
    }
}

TEST(Lifecycle, RestartsWhileStandardOutputIsBlockedLeaveNoThreads)
{
    // A peer whose port refuses: the walk prints its lines for it, which standard output holds.
    SilentPeer closed;
    const int refusing = closed.port;
    closed.hangUp();
    collab::Layer layer(optionsFor(1, 0, {{2, "127.0.0.1", refusing}}, nullptr).printLikeNode(true));
    std::vector<std::size_t> afterStops;
    bool ran = true;
    {
        BlockedStandardOutput blocked;
        ASSERT_TRUE(blocked.blocked);
        // Nothing the test asserts is printed before standard output is back.
        for(int round = 0; round < 4; ++round)
        {
            try
            {
                layer.start();
                layer.stop();
            }
            catch(...)
            {
                ran = false;
            }
            afterStops.push_back(threadsOfProcess());
        }
    }
    ASSERT_TRUE(ran);
    // After each stop, nothing of Ice's runs; what is left is the same each time.
    EXPECT_EQ(afterStops.front(), afterStops.back()) << ::testing::PrintToString(afterStops);
}

}
