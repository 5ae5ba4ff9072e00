/*
 * Checks the counts that can be read as Ice properties. The fixture's `CountsAdmin` is built once
 * over a contact list and a policy, and must show what is appended and counted in them afterwards.
 * The first test follows exact numbers for two contacts. The second fills lists of its own, one
 * with many contacts and one with long names, and adds up the bytes of the whole reply.
 */
#include "CountsAdmin.h"
#include "NodeCommunicator.h"
#include "StderrReports.h"

#include <Ice/Ice.h>

#include <gtest/gtest.h>

#include <set>

namespace
{

class Counts : public testing::Test
{
protected:
    void append(const std::string& text) { contacts.append(ice.proxy(text)); }

    // The order of these members matters: `ice` comes first and so is destroyed last, after the
    // list that was given its proxies, and `admin` comes after the list and policy it is built
    // from.
    NodeCommunicator ice;
    collab::ContactList contacts{reportsToStderr()};
    collab::GroupPolicy policy;
    collab::CountsAdmin admin{contacts, policy};
};

TEST_F(Counts, EachContactOnceWithItsCountsAndTheValuesReceived)
{
    append("contact:tcp -h 10.0.0.1 -p 801");
    // The same contact, as it announces itself: one stream, listed once.
    append("contact -t -e 1.0:tcp -h 10.0.0.1 -p 801:udp -h 10.0.0.1 -p 801");
    append("contact:tcp -h 10.0.0.2 -p 802");
    for(int i = 0; i < 3; ++i)
    {
        policy.countPrinted();
    }
    policy.countDropped();

    const auto dict = admin.getPropertiesForPrefix("", Ice::Current());
    EXPECT_EQ(dict.at("Received.Printed"), "3");
    EXPECT_EQ(dict.at("Received.Dropped"), "1");
    EXPECT_EQ(dict.at("Contacts.Count"), "2");
    EXPECT_EQ(dict.at("Contacts.Listed"), "2");
    // A set, because the test leaves open which contact gets number 1 and which number 2.
    std::set<std::string> names;
    for(const auto n : {"1", "2"})
    {
        const std::string prefix = std::string("Contact.") + n + ".";
        names.insert(dict.at(prefix + "Name"));
        for(const auto count : {"Sent", "PassedOver.Backoff", "PassedOver.Bound"})
        {
            EXPECT_EQ(dict.at(prefix + count), "0") << prefix + count;
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"contact:tcp -h 10.0.0.1 -p 801", "contact:tcp -h 10.0.0.2 -p 802"}));
    EXPECT_EQ(dict.at("Calls.InFlight"), "0");
    EXPECT_EQ(dict.at("Calls.InFlight.Peak"), "0");
    // Six general entries, two each under Received, Contacts and Calls, and four per contact:
    // Name, Sent and the two PassedOver counts. That makes 14, so a new entry in the reply fails
    // here until the sum is changed.
    EXPECT_EQ(dict.size(), 6u + 2 * 4);

    EXPECT_EQ(admin.getPropertiesForPrefix("Received.", Ice::Current()),
              (Ice::PropertyDict{{"Received.Printed", "3"}, {"Received.Dropped", "1"}}));
    EXPECT_EQ(admin.getProperty("Contacts.Count", Ice::Current()), "2");
    // Only two contacts are listed, so this key has no entry: it reads as an empty string and does
    // not throw.
    EXPECT_EQ(admin.getProperty("Contact.3.Name", Ice::Current()), "");
    EXPECT_THROW(admin.setProperties({{"Received.Dropped", "0"}}, Ice::Current()), Ice::UnknownException);
    EXPECT_EQ(admin.getProperty("Received.Dropped", Ice::Current()), "1");
}

// However many contacts peers announce, and whatever their names, a reply lists a bounded part:
// as many as fit, up to the bound of contacts, and no more than fit in the bound of bytes.
TEST_F(Counts, AReplyListsABoundedNumberOfContactsInABoundedSize)
{
    struct Case
    {
        const char* what;
        std::size_t contacts;
        std::size_t identityBytes;
    };
    const std::vector<Case> cases{
        {"more contacts than are listed", collab::CountsAdmin::maxListedContacts + 5, 1},
        {"names a peer made long", 300, 1000},
    };
    for(const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        collab::ContactList list{reportsToStderr()};
        for(std::size_t i = 0; i < c.contacts; ++i)
        {
            const auto base = ice.communicator->stringToProxy("c:tcp -h 10.0.0.1 -p " + std::to_string(1000 + i));
            list.append(Ice::uncheckedCast<mirvek::net::ContactPrx>(
                base->ice_identity(Ice::Identity{std::string(c.identityBytes, '\x01'), ""})));
        }
        const auto dict = collab::CountsAdmin(list, policy).getPropertiesForPrefix("", Ice::Current());
        EXPECT_EQ(dict.at("Contacts.Count"), std::to_string(c.contacts));
        const auto listed = std::stoul(dict.at("Contacts.Listed"));
        ASSERT_GT(listed, 0u);
        // Fewer listed than appended shows that a bound really cut the list.
        ASSERT_LT(listed, c.contacts);
        EXPECT_EQ(dict.count("Contact." + std::to_string(listed) + ".Name"), 1u);
        EXPECT_EQ(dict.count("Contact." + std::to_string(listed + 1) + ".Name"), 0u);

        std::size_t bytes = 0;
        std::size_t firstContact = 0;
        for(const auto& entry : dict)
        {
            bytes += entry.first.size() + entry.second.size();
            // The dot after the 1 keeps Contact.10 and later ones out of this sum, which measures
            // what one more contact would about add.
            firstContact += entry.first.rfind("Contact.1.", 0) == 0 ? entry.first.size() + entry.second.size() : 0;
        }
        const std::size_t otherKeys = 64; // the Received.* and Contacts.* entries
        EXPECT_LE(bytes, collab::CountsAdmin::maxReplyBytes + otherKeys);
        // It stopped at one bound or the other, not before.
        EXPECT_TRUE(listed == collab::CountsAdmin::maxListedContacts ||
                    bytes + firstContact + 8 > collab::CountsAdmin::maxReplyBytes)
            << listed << " contacts in " << bytes << " bytes";
    }
}

}
