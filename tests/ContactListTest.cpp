#include "ContactList.h"
#include "NodeCommunicator.h"
#include "Printable.h"
#include "StderrReports.h"

#include <Ice/Ice.h>

#include <gtest/gtest.h>

namespace
{

class ContactListKeys : public testing::Test
{
protected:
    mirvek::net::ContactPrxPtr proxy(const std::string& text) const { return ice.proxy(text); }

    NodeCommunicator ice;
};

TEST_F(ContactListKeys, EntriesShareAStreamOnlyWhenTheirCallsCannotDifferInOutcome)
{
    struct Case
    {
        std::string first;
        std::string second;
        bool shared;
    };
    const std::vector<Case> cases{
        // Start-up's proxy for a peer and the proxy that peer announces.
        {"contact:tcp -h 10.0.0.1 -p 801", "contact -t -e 1.0:tcp -h 10.0.0.1 -p 801 -t 60000:udp -h 10.0.0.1 -p 801",
         true},
        {"contact:tcp -h 10.0.0.1 -p 801", "contact:tcp -h 10.0.0.1 -p 801", true},
        {"contact:tcp -h 10.0.0.1 -p 801", "contact:tcp -h 10.0.0.1 -p 802", false},
        {"contact:tcp -h 10.0.0.1 -p 801", "contact:tcp -h 10.0.0.2 -p 801", false},
        {"contact:tcp -h 10.0.0.1 -p 801", "other:tcp -h 10.0.0.1 -p 801", false},
        {"contact:tcp -h 10.0.0.1 -p 801", "contact -f facet:tcp -h 10.0.0.1 -p 801", false},
        {"contact:udp -h 10.0.0.1 -p 801", "contact:udp -h 10.0.0.1 -p 801", true},
        {"contact:udp -h 10.0.0.1 -p 801", "contact:tcp -h 10.0.0.1 -p 801", false},
        // Every call is twoway, so the mode a proxy came in does not change its outcome.
        {"contact:tcp -h 10.0.0.1 -p 801", "contact -o:tcp -h 10.0.0.1 -p 801", true},
        {"contact:tcp -h 10.0.0.1 -p 801", "contact -D:tcp -h 10.0.0.1 -p 801:udp -h 10.0.0.1 -p 801", true},
        // Nor does an endpoint timeout, which the node's own call bound overrides.
        {"contact:tcp -h 10.0.0.1 -p 801 -t 5000", "contact:tcp -h 10.0.0.1 -p 801 -t infinite", true},
        // These can fail where the plain proxy works.
        {"contact:tcp -h 10.0.0.1 -p 801", "contact -s:tcp -h 10.0.0.1 -p 801", false},
        {"contact:tcp -h 10.0.0.1 -p 801", "contact:tcp -h 10.0.0.1 -p 801 -z", false},
        {"contact:tcp -h 10.0.0.1 -p 801", "contact -e 1.1:tcp -h 10.0.0.1 -p 801", false},
    };
    for(const auto& c : cases)
    {
        collab::ContactList list{reportsToStderr()};
        list.append(proxy(c.first));
        list.append(proxy(c.second));
        const auto entries = list.snapshot();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].stream == entries[1].stream, c.shared) << c.first << " / " << c.second;
        // A send walks each entry's stream in list order, a shared one once per entry.
        const auto walk = list.walk();
        ASSERT_EQ(walk.size(), 2u);
        EXPECT_EQ(walk[0], entries[0].stream.get());
        EXPECT_EQ(walk[1], entries[1].stream.get());
        // Each entry keeps the proxy exactly as it was appended; its calls go out twoway.
        EXPECT_EQ(entries[1].proxy->ice_toString(), proxy(c.second)->ice_toString());
        EXPECT_TRUE(entries[1].stream->proxy()->ice_isTwoway());
        // With one entry per contact, the second is added only when it makes a contact of its own.
        collab::ContactList once{reportsToStderr()};
        once.append(proxy(c.first));
        EXPECT_EQ(once.contains(proxy(c.second)), c.shared) << c.first << " / " << c.second;
        EXPECT_EQ(once.appendNewContact(proxy(c.second)), !c.shared) << c.first << " / " << c.second;
        EXPECT_EQ(once.size(), c.shared ? 1u : 2u);
    }
}

TEST_F(ContactListKeys, StreamsShareABoundOfCallsOnlyWhereTheirEndpointsAreTheSame)
{
    struct Case
    {
        std::string first;
        std::string second;
        bool shared;
    };
    const std::vector<Case> cases{
        {"a:tcp -h 10.0.0.1 -p 801", "b:tcp -h 10.0.0.1 -p 801", true},
        {"a:tcp -h 10.0.0.1 -p 801", "a -f facet:tcp -h 10.0.0.1 -p 801 -t 5000", true},
        {"a:tcp -h 10.0.0.1 -p 801", "b -o:tcp -h 10.0.0.1 -p 801:udp -h 10.0.0.1 -p 801", true},
        {"a:tcp -h 10.0.0.1 -p 801", "b:tcp -h 10.0.0.1 -p 802", false},
        {"a:tcp -h 10.0.0.1 -p 801", "b:tcp -h 10.0.0.2 -p 801", false},
        {"a:tcp -h 10.0.0.1 -p 801", "b -s:tcp -h 10.0.0.1 -p 801", false},
    };
    for(const auto& c : cases)
    {
        collab::ContactList list{reportsToStderr()};
        list.append(proxy(c.first));
        list.append(proxy(c.second));
        const auto entries = list.snapshot();
        ASSERT_EQ(entries.size(), 2u);
        ASSERT_TRUE(entries[0].stream->destination());
        EXPECT_EQ(entries[0].stream->destination() == entries[1].stream->destination(), c.shared)
            << c.first << " / " << c.second;
    }
}

TEST_F(ContactListKeys, ReportsNameTheContactPrintably)
{
    struct Case
    {
        mirvek::net::ContactPrxPtr proxy;
        std::string name;
    };
    const std::vector<Case> cases{
        {proxy("contact -t -e 1.0:tcp -h 10.0.0.1 -p 801 -t 60000:udp -h 10.0.0.1 -p 801"),
         "contact:tcp -h 10.0.0.1 -p 801"},
        {proxy("contact -s:tcp -h 10.0.0.1 -p 801"), "contact -t -s -e 1.0:tcp -h 10.0.0.1 -p 801 -t infinite"},
        // A host that a peer chose cannot start a line of its own in the node's reports.
        {proxy("contact:tcp -h \"127.0.0.1\ncollab-node: contact x answers again\" -p 801"),
         "contact:tcp -h 127.0.0.1\\x0acollab-node: contact x answers again -p 801"},
    };
    for(const auto& c : cases)
    {
        collab::ContactList list{reportsToStderr()};
        list.append(c.proxy);
        EXPECT_EQ(list.snapshot()[0].stream->name(), c.name);
    }
    EXPECT_EQ(collab::printable("127.0.0.1\ncollab-node: x\x1b[2J\x7f"), "127.0.0.1\\x0acollab-node: x\\x1b[2J\\x7f");
}

TEST_F(ContactListKeys, ANullProxyIsNotAppended)
{
    collab::ContactList list{reportsToStderr()};
    list.append(nullptr);
    EXPECT_EQ(list.size(), 0u);
}

}
