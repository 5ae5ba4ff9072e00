// Where an application's layer logs: its log sink, and nothing on descriptors 0 to 2 unless it
// prints like the node; and what it leaves of the process's state.

#include "LogSink.h"
#include "LayerHelpers.h"
#include "ProcessHelpers.h"
#include "RecordingReceiver.h"
#include "collab/Layer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace
{

// Records and events refer to their texts: one made of a temporary would dangle at once, so an
// application's own (to test its sink or receiver) must be made of texts that outlive it.
static_assert(std::is_constructible_v<collab::LogRecord, collab::Severity, const std::string&, int>);
static_assert(!std::is_constructible_v<collab::LogRecord, collab::Severity, std::string, int>);
static_assert(!std::is_constructible_v<collab::LogRecord, collab::Severity, const char*, int>);
static_assert(std::is_constructible_v<collab::MemberEvent, collab::MemberEvent::Kind, int, const std::string&,
                                      const std::string&, std::uint64_t>);
static_assert(!std::is_constructible_v<collab::MemberEvent, collab::MemberEvent::Kind, int, std::string,
                                       const std::string&, std::uint64_t>);
static_assert(!std::is_constructible_v<collab::MemberEvent, collab::MemberEvent::Kind, int, const std::string&,
                                       const char*, std::uint64_t>);

using namespace std::chrono_literals;

// A receiver whose int callback throws, so that the layer reports it.
class ThrowingReceiver : public RecordingReceiver
{
public:
    void receiveInt(int value, int tag, int senderId) override
    {
        RecordingReceiver::receiveInt(value, tag, senderId);
        throw std::runtime_error("no ints here");
    }
};

// Writes a few bytes that are not Ice's protocol to the port and closes: Ice warns of the
// connection (Ice.Warn.Connections) in a message of several lines.
void sendGarbage(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        const char garbage[] = "GET / HTTP/1.0\r\n\r\n";
        (void)!write(fd, garbage, sizeof garbage - 1);
        char buffer[64];
        // Ice validates the connection first, then closes it on the bad message.
        for(int i = 0; i < 16 && read(fd, buffer, sizeof buffer) > 0; ++i)
        {
        }
    }
    close(fd);
}

TEST(LogSink, TheWalkTheReportsAndIcesMessagesEachArriveAsOneRecord)
{
    RecordingSink log;
    auto hubSeen = std::make_shared<RecordingReceiver>();
    auto hubOptions = optionsFor(1, 0, {}, hubSeen);
    collab::Layer hub(hubOptions);
    hub.start();
    const int nobody = freePort("127.0.0.1");

    auto options = optionsFor(5, 0, {{1, "127.0.0.1", hub.ownPort()}, {3, "127.0.0.1", nobody}},
                              std::make_shared<ThrowingReceiver>());
    options.setLogSink(log.sink(), collab::Severity::Info);
    options.setProperty("Ice.Warn.Connections", "1");
    collab::Layer layer(options);
    layer.start();
    ASSERT_TRUE(waitContacts(hub, 1));
    hub.sendInt(4, 1);
    sendGarbage(layer.ownPort());

    struct Case
    {
        const char* part;
        collab::Severity severity;
    };
    const std::string reached = "contact:tcp -h 127.0.0.1 -p " + std::to_string(hub.ownPort());
    const std::string failed = "failed to connect to host 127.0.0.1:" + std::to_string(nobody);
    const Case cases[] = {
        {reached.c_str(), collab::Severity::Info},
        {failed.c_str(), collab::Severity::Info},
        {"This is the server.", collab::Severity::Info},
        {"receiveInt threw (no ints here)", collab::Severity::Warning},
        {"connection exception", collab::Severity::Warning},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.part);
        const auto found = log.waitFor(c.part);
        ASSERT_EQ(found.size(), 1u) << log.text();
        EXPECT_EQ(found[0].severity, c.severity);
        EXPECT_EQ(found[0].layerId, 5);
        EXPECT_EQ(found[0].text.find('\n'), std::string::npos);
        EXPECT_EQ(found[0].text.find("collab-node:"), std::string::npos);
    }
    // The walk's lines as collab-node prints them, without their line ends.
    EXPECT_EQ(log.holding(reached)[0].text, reached);
    EXPECT_EQ(log.holding(failed)[0].text, failed);
    // Ice's message of several lines on one, its parts kept and its source position left out.
    const std::string connection = log.holding("connection exception")[0].text;
    EXPECT_NE(connection.find("connection exception: | "), std::string::npos) << connection;
    EXPECT_NE(connection.find(" | remote address = 127.0.0.1:"), std::string::npos) << connection;
    EXPECT_NE(connection.find("BadMagicException"), std::string::npos) << connection;
    EXPECT_EQ(connection.find(".cpp:"), std::string::npos) << connection;
    // No trace was asked for, and none below the sink's least severity would pass.
    for(const auto& record : log.all())
    {
        EXPECT_NE(record.severity, collab::Severity::Debug) << record.text;
    }
}

TEST(LogSink, RecordsBelowTheLeastSeverityAreDroppedAndTracesAreDebug)
{
    struct Case
    {
        const char* name;
        collab::Severity least;
        bool walkLines; // Info
        bool traces;    // Debug
    };
    const Case cases[] = {
        {"debug and up", collab::Severity::Debug, true, true},
        {"warnings and up", collab::Severity::Warning, false, false},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingSink log;
        const int nobody = freePort("127.0.0.1");
        auto options = optionsFor(2, 0, {{3, "127.0.0.1", nobody}}, nullptr);
        options.setLogSink(log.sink(), c.least);
        options.setProperty("Ice.Trace.Network", "1");
        options.setProperty("Ice.Warn.Connections", "1");
        {
            collab::Layer layer(options);
            layer.start();
            sendGarbage(layer.ownPort());
            EXPECT_EQ(log.waitFor("connection exception").size(), 1u) << log.text();
            layer.stop();
        }
        // What was logged before the stop has reached the sink once it returned.
        EXPECT_FALSE(log.holding("stopping to accept").empty() && c.traces) << log.text();
        EXPECT_EQ(log.holding("This is the server.").size(), c.walkLines ? 1u : 0u) << log.text();
        bool anyDebug = false;
        for(const auto& record : log.all())
        {
            EXPECT_GE(record.severity, c.least) << record.text;
            anyDebug = anyDebug || record.severity == collab::Severity::Debug;
        }
        EXPECT_EQ(anyDebug, c.traces) << log.text();
        if(c.traces)
        {
            EXPECT_FALSE(log.holding("Network: ").empty()) << log.text();
        }
    }
}

TEST(LogSink, ASinkMayCallTheLayerAndThrow)
{
    collab::Layer hub(optionsFor(1, 0, {}, nullptr));
    hub.start();
    const int nobody = freePort("127.0.0.1");
    std::atomic<int> calls{0};
    std::atomic<std::size_t> contactsSeen{0};
    std::unique_ptr<collab::Layer> layer;
    auto options = optionsFor(4, 0, {{1, "127.0.0.1", hub.ownPort()}, {3, "127.0.0.1", nobody}}, nullptr);
    options.setLogSink(
        [&](const collab::LogRecord&)
        {
            contactsSeen = std::max<std::size_t>(contactsSeen, layer->contacts().size());
            ++calls;
            throw std::runtime_error("the sink cannot take it");
        });
    layer.reset(new collab::Layer(options));
    layer->start();
    // Every one of the walk's three lines came, though each call before threw.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while(calls < 3 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(calls.load(), 3);
    // The sink's calls of contacts() returned: during the start they tell of the previous start
    // (none), after it of the hub, whichever the sink's thread came to first.
    EXPECT_LE(contactsSeen.load(), 1u);
    EXPECT_EQ(layer->contacts().size(), 1u);
    layer->stop();
    layer.reset();
}

TEST(LogSink, ASinkMayStopItsLayerAndIsNotCalledAfterTheStopReturned)
{
    const int nobody = freePort("127.0.0.1");
    std::atomic<bool> stopReturned{false};
    // 1: the sink's stop returned; 2: the layer starts again; 3: it was destroyed.
    std::atomic<int> phase{0};
    std::atomic<int> callsAfter{0};
    std::unique_ptr<collab::Layer> layer;
    auto options = optionsFor(4, 0, {{3, "127.0.0.1", nobody}}, nullptr);
    options.setProperty("Ice.Trace.Network", "2");
    options.setLogSink(
        [&](const collab::LogRecord& record)
        {
            if(phase == 1 || phase == 3)
            {
                ++callsAfter;
            }
            else if(phase == 0 && record.text() == "This is the server.")
            {
                layer->stop();
                phase = 1;
                stopReturned = true;
            }
        },
        collab::Severity::Debug);
    layer.reset(new collab::Layer(options));
    try
    {
        layer->start();
    }
    catch(const collab::LayerError& error)
    {
        // The sink's stop came while the start ran.
        EXPECT_EQ(error.kind(), collab::ErrorKind::State) << error.what();
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while(!stopReturned && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(stopReturned);
    EXPECT_FALSE(layer->running());
    EXPECT_EQ(callsAfter.load(), 0);
    // The layer starts again and is destroyed: the sink's calls of that start end before the
    // destructor returns.
    phase = 2;
    layer->start();
    layer.reset();
    phase = 3;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(callsAfter.load(), 0);
}

// Descriptors 0, 1 and 2 on files of their own while this lives, and back when it goes.
class StandardDescriptors
{
public:
    StandardDescriptors()
    {
        for(int fd = 0; fd <= 2; ++fd)
        {
            char name[] = "/tmp/collab-api-fd-XXXXXX";
            const int file = mkstemp(name);
            _paths[fd] = name;
            _saved[fd] = dup(fd);
            dup2(file, fd);
            close(file);
        }
    }
    ~StandardDescriptors() { restore(); }

    void restore()
    {
        for(int fd = 0; fd <= 2; ++fd)
        {
            if(_saved[fd] >= 0)
            {
                dup2(_saved[fd], fd);
                close(_saved[fd]);
                _saved[fd] = -1;
            }
        }
    }

    // What was written to the descriptor.
    std::string text(int fd) const
    {
        std::ifstream in(_paths[fd]);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all;
    }

    void remove()
    {
        for(const auto& path : _paths)
        {
            std::remove(path.c_str());
        }
    }

private:
    std::string _paths[3];
    int _saved[3] = {-1, -1, -1};
};

// A layer's whole life: a peer reached and one that does not answer, values both ways, a
// callback that throws, Ice's warnings, a stop and a destruction.
void liveALife(const collab::LayerOptions& base)
{
    collab::Layer hub(optionsFor(1, 0, {}, nullptr));
    hub.start();
    const int nobody = freePort("127.0.0.1");
    auto seen = std::make_shared<ThrowingReceiver>();
    collab::LayerOptions options = base;
    options.setIdentity(6, "127.0.0.1", 0)
        .addPeer(1, "127.0.0.1", hub.ownPort())
        .addPeer(3, "127.0.0.1", nobody)
        .setReceiver(seen)
        .setProperty("Ice.Warn.Connections", "1")
        .setProperty("Ice.Trace.Network", "1");
    collab::Layer layer(options);
    layer.start();
    waitContacts(hub, 1);
    layer.sendDouble(1.5, 1);
    hub.sendInt(2, 1);
    hub.sendDouble(2.5, 1);
    seen->waitFor("int", 1);
    seen->waitFor("double", 1);
    sendGarbage(layer.ownPort());
    layer.waitForCalls(10s);
    hub.waitForCalls(10s);
    layer.stop();
    layer.start();
}

// A layer with a log sink and one without.
struct SinkCase
{
    const char* name;
    bool sink;
};
const SinkCase withAndWithoutSink[] = {{"with a sink", true}, {"without a sink", false}};

TEST(LogSink, NothingReachesTheStandardDescriptorsWithOrWithoutASink)
{
    for(const auto& c : withAndWithoutSink)
    {
        SCOPED_TRACE(c.name);
        RecordingSink log;
        collab::LayerOptions options;
        if(c.sink)
        {
            options.setLogSink(log.sink(), collab::Severity::Debug);
        }
        StandardDescriptors descriptors;
        liveALife(options);
        descriptors.restore();
        for(int fd = 0; fd <= 2; ++fd)
        {
            EXPECT_EQ(descriptors.text(fd), "") << "descriptor " << fd;
        }
        descriptors.remove();
        if(c.sink)
        {
            // The life logged what the node would have printed.
            EXPECT_FALSE(log.holding("This is the server.").empty()) << log.text();
            EXPECT_FALSE(log.holding("receiveInt threw").empty()) << log.text();
            EXPECT_FALSE(log.holding("connection exception").empty()) << log.text();
        }
    }
}

// Ice passes over a line of a settings file that sets nothing with a warning on standard error:
// the layer refuses the file instead, naming the line, and takes every line that sets something.
TEST(LogSink, ASettingsFileLineThatSetsNothingIsRefusedNotWarnedOf)
{
    struct Lines
    {
        const char* name;
        std::string text;
        int refusedLine; // 0: the layer starts
    };
    const Lines cases[] = {
        {"a name without =", "# the layer's settings\nIce.Warn.Connections 1\n", 2},
        {"= without a name", "Ice.Trace.Network=0\n=1\n", 2},
        {"a blank name", "  \t = 1\n", 1},
        {"a name cut by a comment", "Ice.Trace.Network # =1\n", 1},
        {"comments, blank lines, escapes and a byte order mark",
         "\xEF\xBB\xBFIce.Trace.Network=0\n\n   # a comment\nIce.Trace.Retry = 0 # why\nCollab\\#Note=1\n\\ Odd=1\n",
         0},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/collab-api-settings-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
        close(fd);
        StandardDescriptors descriptors;
        std::string failure;
        collab::ErrorKind kind = collab::ErrorKind::Other;
        std::string subject;
        {
            collab::Layer layer(optionsFor(1, 0, {}, nullptr).addSettingsFile(path));
            try
            {
                layer.start();
            }
            catch(const collab::LayerError& error)
            {
                failure = error.what();
                kind = error.kind();
                subject = error.subject();
            }
        }
        descriptors.restore();
        EXPECT_EQ(descriptors.text(2), "");
        descriptors.remove();
        std::remove(path);
        if(c.refusedLine == 0)
        {
            EXPECT_EQ(failure, "");
            continue;
        }
        EXPECT_EQ(kind, collab::ErrorKind::SettingsFile) << failure;
        EXPECT_EQ(subject, path);
        EXPECT_NE(failure.find(std::string("the Ice settings file ") + path + " sets nothing on its line " +
                               std::to_string(c.refusedLine) + " ("),
                  std::string::npos)
            << failure;
        EXPECT_NE(failure.find("write it as NAME=VALUE"), std::string::npos) << failure;
    }
}

TEST(LogSink, PrintingLikeTheNodePutsTheWalkOnStandardOutput)
{
    RecordingSink log;
    collab::Layer hub(optionsFor(1, 0, {}, nullptr));
    hub.start();
    const int nobody = freePort("127.0.0.1");
    auto options = optionsFor(7, 0, {{1, "127.0.0.1", hub.ownPort()}, {3, "127.0.0.1", nobody}}, nullptr);
    options.printLikeNode(true).setLogSink(log.sink());
    StandardDescriptors descriptors;
    {
        collab::Layer layer(options);
        layer.start();
        layer.stop();
    }
    descriptors.restore();
    EXPECT_EQ(descriptors.text(1), "contact:tcp -h 127.0.0.1 -p " + std::to_string(hub.ownPort()) +
                                       "\ncontact:tcp -h 127.0.0.1 -p " + std::to_string(nobody) +
                                       "\nfailed to connect to host 127.0.0.1:" + std::to_string(nobody) +
                                       "\nThis is the server.\n");
    EXPECT_EQ(descriptors.text(0), "");
    descriptors.remove();
    // Printed instead of logged.
    EXPECT_TRUE(log.all().empty()) << log.text();
}

bool sigpipeHandled = false;
void onSigpipe(int)
{
    sigpipeHandled = true;
}

// SIGPIPE's handler right now.
void (*sigpipeDisposition())(int)
{
    struct sigaction now
    {
    };
    sigaction(SIGPIPE, nullptr, &now);
    return now.sa_handler;
}

bool isDevNull(int fd)
{
    struct stat of
    {
    }, null{};
    return fstat(fd, &of) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(of.st_mode) && of.st_rdev == null.st_rdev;
}

TEST(LogSink, OnlyAskedTheLayerPreparesTheProcess)
{
    // Ice ignores SIGPIPE whenever it makes a communicator while the process holds no other,
    // whatever the layer does: this layer holds one while the handler is set.
    collab::Layer first(optionsFor(1, 0, {}, nullptr));
    first.start();
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    if(original.rlim_max == RLIM_INFINITY || original.rlim_max < 512)
    {
        GTEST_SKIP() << "the hard limit of open files leaves no room below it";
    }
    rlimit lowered = original;
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_max - 1, 4096);
    struct Case
    {
        const char* name;
        bool prepare;
    };
    const Case cases[] = {{"not asked", false}, {"asked", true}};
    const int savedInput = dup(STDIN_FILENO);
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::signal(SIGPIPE, onSigpipe);
        close(STDIN_FILENO);
        auto options = optionsFor(2, 0, {}, nullptr);
        options.prepareProcess(c.prepare);
        collab::Layer layer(options);
        layer.start();
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        EXPECT_EQ(now.rlim_cur, c.prepare ? original.rlim_max : lowered.rlim_cur);
        EXPECT_EQ(sigpipeDisposition() == SIG_IGN, c.prepare);
        EXPECT_EQ(sigpipeDisposition() == onSigpipe, !c.prepare);
        // A closed standard descriptor is taken by /dev/null either way, not by one of Ice's pipes.
        EXPECT_TRUE(isDevNull(STDIN_FILENO));
        layer.stop();
        dup2(savedInput, STDIN_FILENO);
    }
    close(savedInput);
    std::signal(SIGPIPE, SIG_IGN);
    setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_FALSE(sigpipeHandled);
}

TEST(LogSink, IceConfigIsReadOnlyWhenAsked)
{
    char dir[] = "/tmp/collab-api-iceconfig-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/ice.cfg";
    {
        std::ofstream out(file);
        out << "Ice.Trace.Network=1\n";
    }
    struct Case
    {
        const char* name;
        const std::string iceConfig;
        bool read;
        bool traced; // the file's setting was read
        bool fails;
    };
    const Case cases[] = {
        {"a file, not read", file, false, false, false},
        {"a file, read", file, true, true, false},
        {"no such file, not read", "/nonexistent/ice.cfg", false, false, false},
        {"no such file, read", "/nonexistent/ice.cfg", true, false, true},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Set while no layer runs, so that no thread reads the environment meanwhile.
        setenv("ICE_CONFIG", c.iceConfig.c_str(), 1);
        RecordingSink log;
        auto options = optionsFor(3, 0, {}, nullptr);
        options.readIceConfig(c.read).setLogSink(log.sink(), collab::Severity::Debug);
        {
            collab::Layer layer(options);
            try
            {
                layer.start();
                EXPECT_FALSE(c.fails);
            }
            catch(const collab::LayerError& error)
            {
                EXPECT_TRUE(c.fails) << error.what();
                EXPECT_EQ(error.kind(), collab::ErrorKind::SettingsFile) << error.what();
                EXPECT_EQ(error.subject(), c.iceConfig);
                EXPECT_NE(std::string(error.what()).find(c.iceConfig), std::string::npos) << error.what();
            }
        }
        unsetenv("ICE_CONFIG");
        EXPECT_EQ(log.holding("Network: ").empty(), !c.traced) << log.text();
    }
    std::remove(file.c_str());
    rmdir(dir);
}

// Waits, at most `most`, until the process runs no more than `count` threads; the count then.
std::size_t threadsDownTo(std::size_t count, std::chrono::milliseconds most)
{
    const auto deadline = std::chrono::steady_clock::now() + most;
    std::size_t now = threadsOfProcess();
    while(now > count && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(50ms);
        now = threadsOfProcess();
    }
    return now;
}

TEST(LogSink, ASilentLayerLeavesNoThreadsWhenStandardOutputBlocks)
{
    struct Case
    {
        const char* name;
        bool sink;
        bool print;
        // Threads the layer leaves: a layer that prints like the node leaves its standard
        // streams' two writers, one of them waiting in write(2), as it always has.
        std::size_t left;
    };
    const Case cases[] = {
        {"with a sink", true, false, 0},
        {"without a sink", false, false, 0},
        {"printing like the node", false, true, 2},
    };
    // A thread made and ended first, so that threads of the process's own that come with the
    // first one (a sanitizer's) are there before the count.
    std::thread([] {}).join();
    std::vector<std::pair<std::size_t, std::size_t>> counts; // (threads after, at most), per case
    {
        // A write to standard output would wait for ever: nothing is asserted (and so printed)
        // until it takes lines again.
        BlockedStandardOutput blocked;
        ASSERT_TRUE(blocked.blocked);
        for(const auto& c : cases)
        {
            const std::size_t before = threadsOfProcess();
            {
                collab::Layer hub(optionsFor(1, 0, {}, nullptr));
                hub.start();
                RecordingSink log;
                auto options =
                    optionsFor(2, 0, {{1, "127.0.0.1", hub.ownPort()}, {3, "127.0.0.1", freePort("127.0.0.1")}},
                               std::make_shared<RecordingReceiver>());
                options.printLikeNode(c.print);
                if(c.sink)
                {
                    options.setLogSink(log.sink());
                }
                collab::Layer layer(options);
                layer.start();
                waitContacts(hub, 1);
                hub.sendInt(1, 1);
                // A restart, and a destruction while running.
                layer.stop();
                layer.start();
            }
            counts.emplace_back(threadsDownTo(before + c.left, 20s), before + c.left);
        }
    }
    ASSERT_EQ(counts.size(), std::size(cases));
    for(std::size_t i = 0; i < counts.size(); ++i)
    {
        EXPECT_LE(counts[i].first, counts[i].second) << cases[i].name;
    }
}

}
