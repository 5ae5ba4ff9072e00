// One peer announces itself 10,000 times to a running node: the node keeps running and
// broadcasting, to the many entries (as many calls as its bound for one contact lets out) and
// whole bursts to a contact announced once before them, and its memory grows by what the
// entries take and then stays put. Prints the memory per entry.

#include "ContactStream.h"
#include "NodeProcess.h"

#include <ICELayer.h>
#include <Ice/Ice.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace
{

std::string nodeBinary;
const int announcements = 10000;
const int nodeId = 1;

// Records what a node sends to one identity.
class RecordingContact : public mirvek::net::Contact
{
public:
    void receiveMatrix(mirvek::net::Matrix, int, int, const Ice::Current&) override {}
    void receiveDouble(double value, int, int senderId, const Ice::Current&) override
    {
        record(value == 1.0 && senderId == nodeId ? 'd' : '?');
    }
    void receiveInt(int value, int, int senderId, const Ice::Current&) override
    {
        record(value == 1 && senderId == nodeId ? 'i' : '?');
    }
    void receiveString(std::string, int, int, const Ice::Current&) override { record('?'); }
    void announce(mirvek::net::ContactPrxPtr, const Ice::Current&) override {}

    long calls() const { return _calls; }

    // Whole bursts received in order so far (10 times a double then an int), and whether
    // anything else arrived.
    std::pair<long, bool> bursts() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        static const std::string burst = []
        {
            std::string b;
            for(int i = 0; i < 10; ++i)
            {
                b += "di";
            }
            return b;
        }();
        long whole = 0;
        bool broken = false;
        for(std::size_t at = 0; at + burst.size() <= _kinds.size(); at += burst.size())
        {
            _kinds.compare(at, burst.size(), burst) == 0 ? ++whole : (broken = true);
        }
        return {whole, broken};
    }

private:
    void record(char kind)
    {
        ++_calls;
        if(_keepKinds)
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _kinds += kind;
        }
    }

public:
    bool _keepKinds = true;

private:
    std::atomic<long> _calls{0};
    mutable std::mutex _mutex;
    std::string _kinds;
};

template <typename Predicate> bool waitFor(Predicate predicate, std::chrono::seconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while(std::chrono::steady_clock::now() < deadline)
    {
        if(predicate())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for(auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    {
        ++n;
    }
    return n;
}

struct AnnouncedCase
{
    const char* name;
    bool answers; // whether the announced proxy designates a live object
};

void PrintTo(const AnnouncedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ManyAnnouncements : public testing::TestWithParam<AnnouncedCase>
{
protected:
    void SetUp() override
    {
        port = freePort();
        node.reset(new NodeProcess(nodeBinary, "host:1:127.0.0.1:" + std::to_string(port) + "\n"));

        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
        // One dispatch thread keeps the watch contact's calls in the order the node sent them;
        // the many entries get threads of their own, so that they answer the node quickly.
        init.properties->setProperty("Ice.ThreadPool.Server.Size", "1");
        init.properties->setProperty("Flood.ThreadPool.Size", "4");
        communicator = Ice::initialize(init);
        adapter = communicator->createObjectAdapterWithEndpoints("Watch", "tcp -h 127.0.0.1");
        floodAdapter = communicator->createObjectAdapterWithEndpoints("Flood", "tcp -h 127.0.0.1");
        watch = std::make_shared<RecordingContact>();
        flood = std::make_shared<RecordingContact>();
        flood->_keepKinds = false;
        watchProxy = Ice::uncheckedCast<mirvek::net::ContactPrx>(adapter->add(watch, Ice::stringToIdentity("watch")));
        floodProxy =
            Ice::uncheckedCast<mirvek::net::ContactPrx>(floodAdapter->add(flood, Ice::stringToIdentity("flood")));
        adapter->activate();
        floodAdapter->activate();
        nodeProxy = Ice::uncheckedCast<mirvek::net::ContactPrx>(
            communicator->stringToProxy("contact:tcp -h 127.0.0.1 -p " + std::to_string(port)));
        ASSERT_TRUE(waitFor(
            [&]
            {
                try
                {
                    nodeProxy->ice_ping();
                    return true;
                }
                catch(const Ice::Exception&)
                {
                    return false;
                }
            },
            std::chrono::seconds(30)))
            << "node did not come up (running: " << node->running() << "): " << node->errors();
    }

    void TearDown() override
    {
        if(communicator)
        {
            communicator->destroy();
        }
        node->stop();
    }

    // Waits until the watch contact has received `more` further whole bursts.
    bool watchReceives(long more, std::chrono::seconds bound)
    {
        const long target = watch->bursts().first + more;
        return waitFor([&] { return watch->bursts().first >= target; }, bound);
    }

    int port = 0;
    std::unique_ptr<NodeProcess> node;
    Ice::CommunicatorPtr communicator;
    Ice::ObjectAdapterPtr adapter, floodAdapter;
    std::shared_ptr<RecordingContact> watch, flood;
    mirvek::net::ContactPrxPtr watchProxy, floodProxy, nodeProxy;
};

TEST_P(ManyAnnouncements, NodeKeepsBroadcastingAndMemoryFollowsTheList)
{
    nodeProxy->announce(watchProxy);
    ASSERT_TRUE(watchReceives(3, std::chrono::seconds(15))) << "node does not broadcast";
    const long before = node->residentKb();

    mirvek::net::ContactPrxPtr announced = floodProxy;
    if(!GetParam().answers)
    {
        announced = Ice::uncheckedCast<mirvek::net::ContactPrx>(
            communicator->stringToProxy("flood:tcp -h 127.0.0.1 -p " + std::to_string(freePort())));
    }
    const auto start = std::chrono::steady_clock::now();
    for(int i = 0; i < announcements; ++i)
    {
        nodeProxy->announce(announced);
    }
    const double announceSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Bursts of the longer list keep reaching the contact announced once.
    ASSERT_TRUE(watchReceives(2, std::chrono::seconds(120))) << "node stopped broadcasting";
    const long after = node->residentKb();
    const auto burstStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(watchReceives(3, std::chrono::seconds(150))) << "node stopped broadcasting";
    const double burstSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - burstStart).count() / 3;
    const long later = node->residentKb();

    ASSERT_TRUE(node->running()) << node->errors();
    EXPECT_FALSE(watch->bursts().second) << "the contact announced once received broken bursts";
    const std::string errors = node->errors();
    // All entries share one stream: at most its bound of calls is in flight, at least that
    // many reach it in each of the four bursts since the last announcement, and its trouble
    // (being at its bound, or gone) is reported once. The contact announced once has none.
    if(GetParam().answers)
    {
        EXPECT_GE(flood->calls(), 4L * static_cast<long>(collab::ContactStream::maxCallsPerContact));
    }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Slowed down several times by the sanitizer, a burst over the 10,001 entries takes seconds
    // and the contact drains between bursts: each such episode is reported once when it starts
    // and once when it ends.
    EXPECT_GE(countOf(errors, "is not answering"), 1) << errors;
    EXPECT_LE(countOf(errors, "is not answering"), countOf(errors, "answers again") + 1) << errors;
#else
    EXPECT_EQ(countOf(errors, "is not answering"), 1) << errors;
#endif
    EXPECT_EQ(countOf(errors, "contact watch:"), 0) << errors;
#ifndef __SANITIZE_ADDRESS__
    // After the entries are in, later bursts take no more memory than the entries did. (Under
    // AddressSanitizer freed memory waits in quarantine, so resident size tells nothing there.)
    EXPECT_LT(later - after, after - before + 1024) << "memory grows with every burst";
#endif

    const double perEntry = (after - before) * 1024.0 / announcements;
    std::printf("[%s] %d announcements in %.1f s; VmRSS %ld kB before, %ld kB after, %ld kB three bursts later; "
                "%.0f bytes per entry; one burst every %.2f s; stderr lines %d\n",
                GetParam().name, announcements, announceSeconds, before, after, later, perEntry, burstSeconds,
                countOf(errors, "\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ManyAnnouncements,
                         testing::Values(AnnouncedCase{"AnnouncedPeerAnswers", true},
                                         AnnouncedCase{"AnnouncedPeerIsGone", false}),
                         [](const testing::TestParamInfo<AnnouncedCase>& info) { return info.param.name; });

}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if(argc != 2)
    {
        std::fprintf(stderr, "usage: %s [gtest options] PATH_TO_COLLAB_NODE\n", argv[0]);
        return 2;
    }
    // The node runs in its own directory, so the path must not be relative.
    char* absolute = realpath(argv[1], nullptr);
    nodeBinary = absolute ? absolute : argv[1];
    std::free(absolute);
    return RUN_ALL_TESTS();
}
