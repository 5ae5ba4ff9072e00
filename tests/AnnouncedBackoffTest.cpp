// A member's own announcement ends its contact's back-off: on the node's layer after the member
// restarts, within the contact's bound of calls in flight however often it is announced, and in
// a closed group only for the member itself.

#include "Broadcast.h"
#include "CollabLayer.h"
#include "ContactI.h"
#include "ContactList.h"
#include "GroupPolicy.h"
#include "IceFixture.h"
#include "ServantReports.h"
#include "StandardStreams.h"
#include "StderrReports.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

using namespace std::chrono_literals;

const std::string host = "127.0.0.1";

// A port on loopback that nothing listens on right now.
int unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

// Counts the doubles a member receives; while held, each waits until let go.
class HoldingReceiver : public collab::Receiver
{
public:
    void receiveDouble(double, int, int) override
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait(lock, [this] { return !_holding; });
        ++_doubles;
        _changed.notify_all();
    }
    void receiveInt(int, int, int) override {}
    void receiveString(const std::string&, int, int) override {}
    void receiveMatrix(const collab::Matrix&, int, int) override {}

    void hold()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holding = true;
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _holding = false;
        _changed.notify_all();
    }
    bool waitDoubles(std::size_t count, std::chrono::milliseconds most)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, most, [&] { return _doubles >= count; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _holding = false;
    std::size_t _doubles = 0;
};

// A layer set up as the node is (its printing receiver, unless one is given), with its identity
// and peers in code.
std::unique_ptr<collab::CollabLayer> nodeLayer(int id, int port, const std::vector<collab::PeerEntry>& peers,
                                               bool oneEntryPerContact,
                                               std::shared_ptr<collab::Receiver> receiver = nullptr)
{
    collab::LayerSetup setup;
    setup.configFile.clear();
    // Taken as a local.cfg with these lines would be.
    setup.given.fileFound = true;
    setup.given.hostLineSeen = true;
    setup.given.fileState = collab::ConfigFileState::Read;
    setup.given.ownId = id;
    setup.given.ownHost = host;
    setup.given.ownPort = port;
    setup.given.peers = peers;
    setup.settingsFromEnvironment = false;
    setup.properties["Collab.OneEntryPerContact"] = oneEntryPerContact ? "1" : "0";
    setup.receiver = std::move(receiver);
    auto layer = std::make_unique<collab::CollabLayer>(std::move(setup));
    layer->start();
    return layer;
}

// The layer's stream for the contact at the port.
std::shared_ptr<collab::ContactStream> streamAt(const collab::CollabLayer& layer, int port)
{
    for(const auto& stream : layer.contacts.streams())
    {
        if(stream->name() == "contact:tcp -h " + host + " -p " + std::to_string(port))
        {
            return stream;
        }
    }
    return nullptr;
}

TEST(AnnouncedBackoff, ARestartedMemberGetsTheNodesNextValues)
{
    for(const bool oneEntry : {true, false})
    {
        SCOPED_TRACE(oneEntry ? "one entry per contact" : "an entry per announcement");
        const int nodePort = unusedPort();
        const int memberPort = unusedPort();
        const std::vector<collab::PeerEntry> group = {{1, nodePort, host}, {2, memberPort, host}};
        auto node = nodeLayer(1, nodePort, group, oneEntry);
        auto seen = std::make_shared<HoldingReceiver>();
        auto member = nodeLayer(2, memberPort, group, oneEntry, seen);
        node->sendDouble(1, 1);
        ASSERT_TRUE(seen->waitDoubles(1, 10s));
        const auto stream = streamAt(*node, memberPort);
        ASSERT_TRUE(stream);

        // The member goes: the node's next value fails and its contact is in a back-off of 1 s.
        member.reset();
        node->sendDouble(2, 1);
        ASSERT_TRUE(node->waitForCalls(10s));
        ASSERT_TRUE(stream->inTrouble());

        // Back at once: its start announces it to the node, which sends it what comes next.
        seen = std::make_shared<HoldingReceiver>();
        member = nodeLayer(2, memberPort, group, oneEntry, seen);
        const auto passedOver = stream->passedOverInBackoff();
        EXPECT_FALSE(stream->inTrouble());
        constexpr int values = 20;
        for(int i = 0; i < values; ++i)
        {
            node->sendDouble(i, 1);
        }
        EXPECT_EQ(stream->passedOverInBackoff() - passedOver, 0u);
        // Once per entry of the contact: two, once the announcement added one.
        EXPECT_TRUE(seen->waitDoubles(values * (oneEntry ? 1 : 2), 10s));
        EXPECT_TRUE(node->waitForCalls(10s));
    }
}

TEST(AnnouncedBackoff, AnnouncementsOfAFrozenContactKeepItsCallsWithinItsBound)
{
    for(const bool oneEntry : {true, false})
    {
        SCOPED_TRACE(oneEntry ? "one entry per contact" : "an entry per announcement");
        const int nodePort = unusedPort();
        const int frozenPort = unusedPort();
        auto node = nodeLayer(1, nodePort, {}, oneEntry);
        auto frozenSeen = std::make_shared<HoldingReceiver>();
        frozenSeen->hold();
        auto frozen = nodeLayer(2, frozenPort, {{1, nodePort, host}}, oneEntry, frozenSeen);
        const auto stream = streamAt(*node, frozenPort);
        ASSERT_TRUE(stream);

        // Someone announces the frozen contact again and again while the node sends: each
        // announcement ends a back-off that its calls' timeouts began, but no more calls than
        // its bound are in flight at any time.
        auto announcer = nodeLayer(3, unusedPort(), {}, oneEntry);
        const auto nodeContact = Ice::uncheckedCast<mirvek::net::ContactPrx>(
            announcer->communicator->stringToProxy("contact:tcp -h " + host + " -p " + std::to_string(nodePort)));
        const auto frozenContact = Ice::uncheckedCast<mirvek::net::ContactPrx>(
            announcer->communicator->stringToProxy("contact:tcp -h " + host + " -p " + std::to_string(frozenPort)));
        std::size_t most = 0;
        std::size_t overBound = 0;
        const auto sentBefore = stream->valuesSent();
        // Past two of the node's 2 s call bounds, so that back-offs begin and announcements end them.
        const auto until = std::chrono::steady_clock::now() + 5s;
        for(int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i)
        {
            try
            {
                nodeContact->announce(frozenContact);
            }
            catch(const Ice::Exception&)
            {
                // Refused beyond the entries one host may add: the sends go on all the same.
            }
            node->sendDouble(i, 1);
            const auto inFlight = stream->inFlight();
            most = std::max(most, inFlight);
            const std::size_t bound = std::min(stream->bound(), collab::ContactStream::maxCallsUnanswered);
            overBound += inFlight > bound;
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(overBound, 0u);
        // The frozen contact took its bound, and took calls again after its first ones failed.
        EXPECT_EQ(most, std::min(stream->bound(), collab::ContactStream::maxCallsUnanswered));
        EXPECT_GT(stream->valuesSent() - sentBefore, most);
        frozenSeen->letGo();
        EXPECT_TRUE(node->waitForCalls(10s));
    }
}

// What a servant under test works with.
struct ServantParts
{
    collab::StandardStreams streams;
    collab::ContactList contacts{reportsToStderr()};
    collab::GroupPolicy policy;
    collab::ServantReports reports{[](const std::string&) {}};
};

class AnnouncedBackoffServant : public IceFixture
{
};

TEST_F(AnnouncedBackoffServant, OnlyAnAnnouncementThatProvesTheMemberEndsItsBackoffInAClosedGroup)
{
    // The contact of member 1 at a port that refuses connections; the test announces it from
    // 127.0.0.1, member 1's host, over a plain connection, which proves no member's id.
    const int port = unusedPort();
    for(const bool closed : {false, true})
    {
        SCOPED_TRACE(closed ? "closed group" : "open group");
        ServantParts parts;
        collab::GroupSettings settings;
        settings.closedGroup = closed;
        parts.policy.configure(settings, {{1, port, host}});
        auto servant = std::make_shared<collab::ContactI>(parts.contacts, parts.policy, parts.reports, parts.streams);
        const auto contact = serve(servant, closed ? "closed" : "open");
        const auto member = Ice::uncheckedCast<mirvek::net::ContactPrx>(
            client->stringToProxy("contact:tcp -h " + host + " -p " + std::to_string(port)));
        const auto stream = parts.contacts.append(member);
        collab::broadcast(parts.contacts, [](const mirvek::net::ContactPrxPtr& to, collab::CallSucceeded ok,
                                             collab::CallFailed failed, collab::CallSent sent)
                          { to->receiveIntAsync(1, 1, 1, std::move(ok), std::move(failed), std::move(sent)); });
        ASSERT_TRUE(parts.contacts.waitForCalls(10s));
        ASSERT_TRUE(stream->inTrouble());

        ASSERT_NO_THROW(contact->announce(member));
        EXPECT_EQ(stream->inTrouble(), closed);
    }
}

}
