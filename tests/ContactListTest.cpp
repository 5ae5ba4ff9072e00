#include "ContactList.h"
#include "NodeProperties.h"

#include <Ice/Ice.h>

#include <gtest/gtest.h>

namespace
{

class ContactListKeys : public testing::Test
{
protected:
    void SetUp() override
    {
        Ice::InitializationData init;
        init.properties = collab::nodeDefaultProperties();
        communicator = Ice::initialize(init);
    }
    void TearDown() override { communicator->destroy(); }

    mirvek::net::ContactPrxPtr proxy(const std::string& text)
    {
        return Ice::uncheckedCast<mirvek::net::ContactPrx>(communicator->stringToProxy(text));
    }

    std::shared_ptr<Ice::Communicator> communicator;
};

TEST_F(ContactListKeys, EntriesForOneContactShareTheirHealth)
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
    };
    for(const auto& c : cases)
    {
        collab::ContactList list;
        list.append(proxy(c.first));
        list.append(proxy(c.second));
        const auto entries = list.snapshot();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].health == entries[1].health, c.shared) << c.first << " / " << c.second;
        // Each entry keeps the proxy exactly as it was appended.
        EXPECT_EQ(entries[1].proxy->ice_toString(), proxy(c.second)->ice_toString());
    }
}

TEST_F(ContactListKeys, ReportsNameTheContactAsItsProxyLine)
{
    collab::ContactList list;
    list.append(proxy("contact -t -e 1.0:tcp -h 10.0.0.1 -p 801 -t 60000:udp -h 10.0.0.1 -p 801"));
    EXPECT_EQ(list.snapshot()[0].health->name(), "contact:tcp -h 10.0.0.1 -p 801");
}

}
