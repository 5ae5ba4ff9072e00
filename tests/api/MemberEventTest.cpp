// The member events that one layer gives about another as they start, stop and start again in
// different orders, with the member's id, and the id beside each contact.

#include "LayerHelpers.h"
#include "RecordingReceiver.h"
#include "collab/Layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace
{

using namespace std::chrono_literals;

const std::string host = "127.0.0.1";

// What the layer under test ("here", id 1, listing "there", id 2, as its peer) and the others do.
enum class Step
{
    StartHere,
    StartThere,
    StopThere,
    // Sends one value, waits until its failure puts there in trouble, then sends values that
    // its back-off passes over.
    SendUntilTrouble,
    StartStranger // a layer that here does not list (id 3), listing here as its peer
};

struct Case
{
    std::string name;
    std::vector<Step> steps;
    bool oneEntryPerContact;
    // here's member events: each kind with its id
    std::vector<std::pair<std::string, int>> events;
};

// The layers of one case, on ports of their own; here is stopped first, so that it tells of
// nobody's stop.
struct Group
{
    void run(const Case& c)
    {
        for(const auto step : c.steps)
        {
            take(step, c.oneEntryPerContact);
        }
    }

    void take(Step step, bool oneEntry)
    {
        switch(step)
        {
        case Step::StartHere:
            here.reset(new collab::Layer(
                optionsFor(1, herePort, {{2, host, therePort}}, hereSeen).oneEntryPerContact(oneEntry)));
            here->start();
            break;
        case Step::StartThere:
            thereSeen = std::make_shared<RecordingReceiver>();
            there.reset(new collab::Layer(optionsFor(2, therePort, {{1, host, herePort}}, thereSeen)));
            there->start();
            break;
        case Step::StopThere:
            there->stop();
            break;
        case Step::SendUntilTrouble:
            here->sendDouble(-1, 1);
            ASSERT_EQ(hereSeen->waitFor("trouble", 1).size(), 1u);
            for(int i = 0; i < 3; ++i)
            {
                here->sendDouble(-1, 1);
            }
            passedOverInTrouble = contactsAt(therePort).at(0).passedOver();
            break;
        case Step::StartStranger:
            stranger.reset(new collab::Layer(optionsFor(3, strangerPort, {{1, host, herePort}}, nullptr)));
            stranger->start();
            break;
        }
    }

    // here's contacts at the port.
    std::vector<collab::ContactHealth> contactsAt(int port) const
    {
        const std::string suffix = ":tcp -h " + host + " -p " + std::to_string(port);
        std::vector<collab::ContactHealth> found;
        for(const auto& contact : here->contacts())
        {
            if(contact.name().size() >= suffix.size() &&
               contact.name().compare(contact.name().size() - suffix.size(), suffix.size(), suffix) == 0)
            {
                found.push_back(contact);
            }
        }
        return found;
    }

    const int herePort = freePort(host);
    const int therePort = freePort(host);
    const int strangerPort = freePort(host);
    std::shared_ptr<RecordingReceiver> hereSeen = std::make_shared<RecordingReceiver>();
    std::shared_ptr<RecordingReceiver> thereSeen;
    std::unique_ptr<collab::Layer> there;
    std::unique_ptr<collab::Layer> stranger;
    std::unique_ptr<collab::Layer> here;
    std::uint64_t passedOverInTrouble = 0;
};

std::vector<Case> cases()
{
    using S = Step;
    const std::vector<Step> restart = {S::StartThere, S::StartHere, S::StopThere, S::SendUntilTrouble, S::StartThere};
    return {
        {"a member that starts before is reached", {S::StartThere, S::StartHere}, true, {{"reached", 2}}},
        {"a member that starts after announces itself", {S::StartHere, S::StartThere}, true, {{"announced", 2}}},
        {"a member that dies is in trouble",
         {S::StartThere, S::StartHere, S::StopThere, S::SendUntilTrouble},
         true,
         {{"reached", 2}, {"trouble", 2}}},
        {"a member that restarts announces itself and answers again at once",
         restart,
         true,
         {{"reached", 2}, {"trouble", 2}, {"announced", 2}, {"again", 2}}},
        {"a member that restarts, with an entry for each announcement",
         restart,
         false,
         {{"reached", 2}, {"trouble", 2}, {"announced", 2}, {"again", 2}}},
        {"a member that is not configured announces itself without an id",
         {S::StartHere, S::StartStranger},
         true,
         {{"announced", -1}}},
    };
}

TEST(MemberEvents, TellOfEachMemberWithItsIdWhateverTheOrderOfStarts)
{
    for(const auto& c : cases())
    {
        SCOPED_TRACE(c.name);
        Group group;
        group.run(c);
        if(testing::Test::HasFatalFailure())
        {
            return;
        }
        const auto events = group.hereSeen->waitForMemberEvents(c.events.size());
        std::vector<std::pair<std::string, int>> seen;
        for(const auto& event : events)
        {
            seen.emplace_back(event.kind, event.memberId);
        }
        EXPECT_EQ(seen, c.events);

        const int port = c.events.back().second == -1 ? group.strangerPort : group.therePort;
        const auto found = group.contactsAt(port);
        ASSERT_EQ(found.size(), 1u);
        const auto& contact = found.front();
        EXPECT_EQ(contact.id(), c.events.back().second) << contact.name();
        // Every event names the contact as contacts() does.
        for(const auto& event : events)
        {
            EXPECT_EQ(event.text.substr(0, contact.name().size()), contact.name());
        }

        if(c.events.back().first == "again")
        {
            // The announcement ended the back-off: the values passed over in it are told, and
            // the very next value goes to the member.
            EXPECT_GE(group.passedOverInTrouble, 1u);
            EXPECT_EQ(events.back().passedOver, group.passedOverInTrouble);
            EXPECT_FALSE(contact.inTrouble());
            group.here->sendDouble(42, 5);
            const auto doubles = group.thereSeen->waitFor("double", 1);
            ASSERT_FALSE(doubles.empty()) << "the value after the announcement did not reach the member";
            EXPECT_EQ(doubles.front().number, 42);
        }
    }
}

// A member is known by its address however the application spelt its peer: the id comes with
// the announcement of a member that started after the layer.
TEST(MemberEvents, AnAnnouncedMemberIsKnownByItsAddressInAnySpelling)
{
    struct Spelling
    {
        std::string peerHost;   // as the application lists the member
        std::string memberHost; // where the member listens and announces itself from
    };
    const std::vector<Spelling> spellings{
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
    };
    for(const auto& spelling : spellings)
    {
        SCOPED_TRACE(spelling.peerHost);
        const int herePort = freePort(spelling.memberHost);
        const int therePort = freePort(spelling.memberHost);
        auto hereSeen = std::make_shared<RecordingReceiver>();
        collab::Layer here(optionsFor(1, herePort, {{2, spelling.peerHost, therePort}}, hereSeen, spelling.memberHost));
        here.start();
        collab::Layer there(
            optionsFor(2, therePort, {{1, spelling.memberHost, herePort}}, nullptr, spelling.memberHost));
        there.start();
        const auto announced = hereSeen->waitFor("announced", 1);
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0].memberId, 2);
        const auto contacts = here.contacts();
        ASSERT_EQ(contacts.size(), 1u);
        EXPECT_EQ(contacts[0].id(), 2) << contacts[0].name();
    }
}

}
