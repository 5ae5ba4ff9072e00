// What a send says became of its value, the values lost in flight, values too large for a
// message, and one entry per contact for layers that reach each other at start.

#include "LayerHelpers.h"
#include "RecordingReceiver.h"
#include "collab/Layer.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// A layer with one contact: `member` reaches `hub` at start, and hub learns of member from its
// announcement. Both take the same extra properties.
struct Pair
{
    using Properties = std::vector<std::pair<std::string, std::string>>;

    explicit Pair(const Properties& properties = {})
    {
        auto hubOptions = optionsFor(1, 0, {}, hubSeen);
        for(const auto& property : properties)
        {
            hubOptions.setProperty(property.first, property.second);
        }
        hub.reset(new collab::Layer(hubOptions));
        hub->start();
        auto memberOptions = optionsFor(2, 0, {{1, "127.0.0.1", hub->ownPort()}}, memberSeen);
        for(const auto& property : properties)
        {
            memberOptions.setProperty(property.first, property.second);
        }
        member.reset(new collab::Layer(memberOptions));
        member->start();
    }

    std::shared_ptr<RecordingReceiver> hubSeen = std::make_shared<RecordingReceiver>();
    std::shared_ptr<RecordingReceiver> memberSeen = std::make_shared<RecordingReceiver>();
    std::unique_ptr<collab::Layer> hub;
    std::unique_ptr<collab::Layer> member;
};

void expectResult(const collab::SendResult& result, std::uint32_t started, std::uint32_t passedOver)
{
    EXPECT_EQ(result.started(), started);
    EXPECT_EQ(result.passedOver(), passedOver);
    EXPECT_EQ(result.complete(), passedOver == 0);
}

TEST(SendResult, EachLiveContactGetsTheCallStarted)
{
    Pair pair;
    ASSERT_TRUE(waitContacts(*pair.hub, 1));
    collab::Layer third(optionsFor(3, 0, {{1, "127.0.0.1", pair.hub->ownPort()}}, nullptr));
    third.start();
    ASSERT_TRUE(waitContacts(*pair.hub, 2));

    const auto sent = pair.hub->sendDouble(1.5, 1);
    expectResult(sent, 2, 0);
    EXPECT_EQ(sent.started() + sent.passedOver(), pair.hub->contacts().size());
    for(const auto& result :
        {pair.member->sendInt(2, 2), pair.member->sendString("s", 3), pair.member->sendMatrix({1.0, 2.0}, 4)})
    {
        expectResult(result, 1, 0);
    }
    ASSERT_TRUE(pair.hub->waitForCalls(10s));
    ASSERT_TRUE(pair.member->waitForCalls(10s));
    EXPECT_EQ(pair.memberSeen->values(), 1u);
    EXPECT_EQ(pair.hubSeen->values(), 3u);
    for(const auto& contact : pair.hub->contacts())
    {
        EXPECT_EQ(contact.valuesSent(), 1u) << contact.name();
        EXPECT_EQ(contact.valuesLost(), 0u) << contact.name();
    }
}

TEST(SendResult, ASendBeforeStartOrAfterStopReachesNobody)
{
    collab::Layer layer(optionsFor(1, 0, {}, nullptr));
    for(const auto& result :
        {layer.sendDouble(1, 1), layer.sendInt(1, 1), layer.sendString("x", 1), layer.sendMatrix({1.0}, 1)})
    {
        expectResult(result, 0, 0);
    }
    Pair pair;
    ASSERT_TRUE(waitContacts(*pair.hub, 1));
    pair.hub->stop();
    expectResult(pair.hub->sendInt(1, 1), 0, 0);
}

TEST(SendResult, ACallToAStoppedMemberIsLostAndItsBackOffPassesValuesOver)
{
    Pair pair;
    ASSERT_TRUE(waitContacts(*pair.hub, 1));
    pair.member->stop();

    // Nothing listens at the member's port any more: the call starts and fails.
    const auto first = pair.hub->sendInt(1, 1);
    expectResult(first, 1, 0);
    ASSERT_TRUE(pair.hub->waitForCalls(10s));
    auto contacts = pair.hub->contacts();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].valuesSent(), 1u);
    EXPECT_EQ(contacts[0].valuesLost(), 1u);
    EXPECT_TRUE(contacts[0].inTrouble());

    // Within its back-off the value is passed over; a send that comes after the back-off (on a
    // machine that stalls) starts a call again, which fails in turn.
    std::uint32_t started = first.started();
    collab::SendResult later;
    for(int i = 0; i < 20 && later.passedOver() == 0; ++i)
    {
        later = pair.hub->sendInt(2, 2);
        started += later.started();
        ASSERT_EQ(later.started() + later.passedOver(), 1u);
        ASSERT_TRUE(pair.hub->waitForCalls(10s));
    }
    expectResult(later, 0, 1);
    contacts = pair.hub->contacts();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].valuesSent(), started);
    EXPECT_EQ(contacts[0].valuesLost(), started);
    EXPECT_GE(contacts[0].passedOver(), 1u);
}

// A value at the boundary of Ice.MessageSizeMax, sent between two layers that both have it.
// A request to the node's "contact" object carries 50 bytes beside its parameters, and a
// value's parameters 8 more than the value (its tag and sender id) and its count's bytes (one
// below 255, else five): a string of n bytes from 255 on makes a message of n + 63 bytes, a
// matrix of n values one of 8 n + 59 below 255 values and 8 n + 63 from there on.
struct Boundary
{
    const char* name;
    const char* sizeMaxKb;
    bool matrix;
    std::size_t count; // bytes of the string, values of the matrix
    bool fits;
};

std::ostream& operator<<(std::ostream& out, const Boundary& row)
{
    return out << row.name;
}

class TooLarge : public testing::TestWithParam<Boundary>
{
};

TEST_P(TooLarge, IsRefusedAtOnceAndTheNextValueGetsThrough)
{
    const auto& row = GetParam();
    Pair pair(Pair::Properties{{"Ice.MessageSizeMax", row.sizeMaxKb}});
    ASSERT_TRUE(waitContacts(*pair.hub, 1));
    const std::string text(row.matrix ? 0 : row.count, 'x');
    const collab::Matrix matrix(row.matrix ? row.count : 0, 0.25);
    const auto send = [&]
    { return row.matrix ? pair.member->sendMatrix(matrix, 5) : pair.member->sendString(text, 5); };
    if(row.fits)
    {
        const auto sent = send();
        EXPECT_EQ(sent.started(), 1u);
    }
    else
    {
        try
        {
            send();
            ADD_FAILURE() << "a value beyond Ice.MessageSizeMax was sent";
        }
        catch(const collab::LayerError& error)
        {
            EXPECT_EQ(error.kind(), collab::ErrorKind::TooLarge);
            EXPECT_EQ(error.subject(), "Ice.MessageSizeMax");
            const std::string what = error.what();
            const std::size_t limit = std::stoul(row.sizeMaxKb) * 1024;
            const std::size_t bytes = 50 + (row.count < 255 ? 1 : 5) + (row.matrix ? 8 * row.count : row.count) + 8;
            EXPECT_NE(what.find(std::to_string(bytes) + " bytes"), std::string::npos) << what;
            EXPECT_NE(what.find(std::to_string(limit) + " bytes"), std::string::npos) << what;
            EXPECT_NE(what.find("raise Ice.MessageSizeMax"), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    // The next value reaches the hub on the same connection: a message the hub refuses would
    // have closed it under the calls behind it.
    EXPECT_EQ(pair.member->sendInt(6, 6).started(), 1u);
    ASSERT_TRUE(pair.member->waitForCalls(10s));
    const auto kind = row.matrix ? "matrix" : "string";
    const auto values = pair.hubSeen->ofKind(kind);
    ASSERT_EQ(values.size(), row.fits ? 1u : 0u);
    if(row.fits)
    {
        EXPECT_EQ(row.matrix ? values[0].matrix.size() : values[0].text.size(), row.count);
    }
    const auto ints = pair.hubSeen->ofKind("int");
    ASSERT_EQ(ints.size(), 1u);
    EXPECT_EQ(ints[0].tag, 6);
    const auto contacts = pair.member->contacts();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].valuesLost(), 0u);
    EXPECT_EQ(contacts[0].valuesSent(), row.fits ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    AtTheBound, TooLarge,
    testing::Values(Boundary{"StringOfExactlyTheDefaultBound", "1024", false, 1024 * 1024 - 63, true},
                    Boundary{"StringOneByteBeyondTheDefaultBound", "1024", false, 1024 * 1024 - 62, false},
                    Boundary{"MatrixJustWithinTheDefaultBound", "1024", true, (1024 * 1024 - 63) / 8, true},
                    Boundary{"MatrixOneValueBeyondTheDefaultBound", "1024", true, (1024 * 1024 - 63) / 8 + 1, false},
                    Boundary{"StringOfExactlyASmallBound", "1", false, 1024 - 63, true},
                    Boundary{"StringOneByteBeyondASmallBound", "1", false, 1024 - 62, false},
                    Boundary{"MatrixJustWithinASmallBound", "1", true, (1024 - 59) / 8, true},
                    Boundary{"MatrixOneValueBeyondASmallBound", "1", true, (1024 - 59) / 8 + 1, false}),
    [](const testing::TestParamInfo<Boundary>& info) { return std::string(info.param.name); });

// Two layers that list each other as peers and start at the same time: each reaches the other
// at start and is announced by the other, whichever comes first. Each keeps retrying its peer
// until that one listens, so that both walks find their peer.
struct Mutual
{
    const char* name;
    bool option;
    const char* property; // set with setProperty when not null
    std::uint32_t entries;
};

std::ostream& operator<<(std::ostream& out, const Mutual& row)
{
    return out << row.name;
}

class OneEntryPerContact : public testing::TestWithParam<Mutual>
{
};

TEST_P(OneEntryPerContact, DecidesHowOftenLayersThatReachEachOtherGetAValue)
{
    const auto& row = GetParam();
    const int firstPort = freePort("127.0.0.1");
    int secondPort = freePort("127.0.0.1");
    for(int i = 0; i < 10 && secondPort == firstPort; ++i)
    {
        secondPort = freePort("127.0.0.1");
    }
    ASSERT_NE(secondPort, firstPort);
    const auto options = [&](int id, int port, int peerId, int peerPort, std::shared_ptr<RecordingReceiver> seen)
    {
        auto result = optionsFor(id, port, {{peerId, "127.0.0.1", peerPort}}, std::move(seen));
        result.oneEntryPerContact(row.option);
        if(row.property)
        {
            result.setProperty("Collab.OneEntryPerContact", row.property);
        }
        result.setProperty("Ice.RetryIntervals", "0 50 100 200 400 800 1600 3200");
        result.setProperty("Ice.Default.InvocationTimeout", "20000");
        return result;
    };
    auto firstSeen = std::make_shared<RecordingReceiver>();
    auto secondSeen = std::make_shared<RecordingReceiver>();
    collab::Layer first(options(1, firstPort, 2, secondPort, firstSeen));
    collab::Layer second(options(2, secondPort, 1, firstPort, secondSeen));
    auto firstStart = std::async(std::launch::async, [&] { first.start(); });
    auto secondStart = std::async(std::launch::async, [&] { second.start(); });
    ASSERT_EQ(firstStart.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(secondStart.wait_for(30s), std::future_status::ready);
    firstStart.get();
    secondStart.get();
    // Both starts have returned: each walk has reached its peer and announced itself to it.
    ASSERT_TRUE(waitContacts(first, 1));
    ASSERT_TRUE(waitContacts(second, 1));

    for(auto* layer : {&first, &second})
    {
        ASSERT_EQ(layer->contacts().size(), 1u);
    }
    const auto fromFirst = first.sendInt(1, 1);
    const auto fromSecond = second.sendInt(2, 2);
    // A contact that stands in the list twice gets the value twice, and each counts.
    EXPECT_EQ(fromFirst.started(), row.entries);
    EXPECT_EQ(fromSecond.started(), row.entries);
    ASSERT_TRUE(first.waitForCalls(10s));
    ASSERT_TRUE(second.waitForCalls(10s));
    EXPECT_EQ(secondSeen->ofKind("int").size(), row.entries);
    EXPECT_EQ(firstSeen->ofKind("int").size(), row.entries);
}

INSTANTIATE_TEST_SUITE_P(BothReachedAtStart, OneEntryPerContact,
                         testing::Values(Mutual{"ByDefault", true, nullptr, 1}, Mutual{"OptionOff", false, nullptr, 2},
                                         Mutual{"PropertyOffOverTheOption", true, "0", 2},
                                         Mutual{"PropertyOnOverTheOption", false, "1", 1}),
                         [](const testing::TestParamInfo<Mutual>& info) { return std::string(info.param.name); });

}
