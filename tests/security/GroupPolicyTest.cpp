// The group's rules on their own: which announcements and values each setting lets in.

#include "GroupPolicy.h"
#include "AnnouncedProxy.h"
#include "CertifiedIds.h"
#include "HostAddresses.h"
#include "NodeProperties.h"
#include "OwnAddress.h"
#include "SettingsError.h"

#include <IceSSL/IceSSL.h>
#include <gtest/gtest.h>

namespace
{

using collab::GroupPolicy;
using collab::GroupSettings;
using collab::PeerEntry;

const std::vector<PeerEntry> peers = {
    {1, 4061, "127.0.0.1"}, {2, 4062, "127.0.0.2"}, {3, 4063, "127.0.0.2"}, {4, 4064, "::1"}};

class Policy : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Ice::registerIceSSL(true); // so that ssl proxies can be written
        Ice::InitializationData init;
        init.properties = collab::nodeDefaultProperties();
        communicator = Ice::initialize(init);
    }
    static void TearDownTestSuite() { communicator->destroy(); }

    static mirvek::net::ContactPrxPtr proxy(const std::string& text)
    {
        return Ice::uncheckedCast<mirvek::net::ContactPrx>(communicator->stringToProxy(text));
    }

    static std::unique_ptr<GroupPolicy> made(bool closed, collab::Transport transport = collab::Transport::tcp,
                                             std::size_t bound = 10)
    {
        GroupSettings settings;
        settings.closedGroup = closed;
        settings.transport = transport;
        settings.maxEntriesPerHost = bound;
        auto policy = std::make_unique<GroupPolicy>();
        policy->configure(settings, peers);
        return policy;
    }

    static std::shared_ptr<Ice::Communicator> communicator;
};

std::shared_ptr<Ice::Communicator> Policy::communicator;

std::string repeated(const std::string& text, int times)
{
    std::string out;
    for(int i = 0; i < times; ++i)
    {
        out += text;
    }
    return out;
}

TEST_F(Policy, ProxiesByKindAndSize)
{
    using collab::Transport;
    struct Case
    {
        const char* what;
        Transport transport;
        std::string proxy;
        std::string refusal; // empty: taken
    };
    const std::string plainOnly = " (the group calls tcp and udp endpoints only)";
    const std::string sslOnly = " (the group speaks TLS: ssl endpoints only)";
    const std::string host1k(1000, '1');
    const std::string eightHosts = repeated(":tcp -h " + std::string(200, 'h') + " -p 1", 8);
    const std::vector<Case> cases = {
        {"old line: tcp and udp", Transport::tcp, "contact:tcp -h 127.0.0.1 -p 4061:udp -h 127.0.0.1 -p 4061", ""},
        {"old line: encoding 1.0, timeout", Transport::tcp, "contact -e 1.0:tcp -h 127.0.0.1 -p 4061 -t 60000", ""},
        {"tcp only", Transport::tcp, "contact:tcp -h 10.1.1.1 -p 1", ""},
        {"ws", Transport::tcp, "contact:ws -h 127.0.0.2 -p 1 -r /" + std::string(3000, 'r'),
         "a ws endpoint" + plainOnly},
        {"wss", Transport::tcp, "contact:wss -h 127.0.0.2 -p 1", "a wss endpoint" + plainOnly},
        {"ssl in a plain group", Transport::tcp, "contact:ssl -h 127.0.0.2 -p 1", "an ssl endpoint" + plainOnly},
        {"opaque", Transport::tcp, "contact:opaque -t 99 -e 1.0 -v " + std::string(4000, 'A'),
         "an opaque endpoint of type 99" + plainOnly},
        {"usable tcp beside ws", Transport::tcp, "contact:tcp -h 127.0.0.2 -p 1:ws -h 127.0.0.2 -p 1",
         "a ws endpoint" + plainOnly},
        {"usable tcp beside opaque", Transport::tcp, "contact:tcp -h 127.0.0.2 -p 1:opaque -t 7 -e 1.1 -v AAAA",
         "an opaque endpoint of type 7" + plainOnly},
        {"tls: ssl", Transport::ssl, "contact:ssl -h 127.0.0.2 -p 1", ""},
        {"tls: a plain endpoint", Transport::ssl, "contact:tcp -h 127.0.0.2 -p 1", "a tcp endpoint" + sslOnly},
        {"tls: plain beside secure", Transport::ssl, "contact:ssl -h 127.0.0.2 -p 1:tcp -h 127.0.0.2 -p 1",
         "a tcp endpoint" + sslOnly},
        {"tls: datagram beside ssl", Transport::ssl, "contact:ssl -h 127.0.0.2 -p 1:udp -h 127.0.0.2 -p 1",
         "a udp endpoint" + sslOnly},
        {"tls: wss", Transport::ssl, "contact:wss -h 127.0.0.2 -p 1", "a wss endpoint" + sslOnly},
        {"9 endpoints", Transport::tcp, "contact" + eightHosts + ":tcp -h 1 -p 1", "9 endpoints (at most 8)"},
        {"host bound, ssl", Transport::ssl, "contact:ssl -h " + std::string(2048, '1') + " -p 1",
         "a host of 2048 bytes (at most 1024)"},

        // The text: the identity and " -t -e 1.0", then each endpoint with its timeout (" -t 60000" after a tcp one).
        {"identity of 983 bytes", Transport::tcp, std::string(983, 'x') + ":tcp -h 127.0.0.1 -p 1", ""},
        {"identity of 984 bytes", Transport::tcp, std::string(984, 'x') + ":tcp -h 127.0.0.1 -p 1",
         "a text of 1025 bytes (at most 1024)"},
        {"8 hosts of 200 bytes", Transport::tcp, "contact" + eightHosts, "a text of 1793 bytes (at most 1024)"},
        {"two hosts of 1,000 bytes", Transport::tcp, "contact:tcp -h " + host1k + " -p 1:udp -h " + host1k + " -p 1",
         "a text of 2052 bytes (at most 1024)"},
        // 170 bytes of identity, each written as \u0001: 1,020 bytes of text and 41 more.
        {"identity that its text escapes", Transport::tcp, repeated("\\001", 170) + ":tcp -h 127.0.0.1 -p 1",
         "a text of 1061 bytes (at most 1024)"},
    };
    for(const auto& c : cases)
    {
        EXPECT_EQ(collab::refusalOf(proxy(c.proxy), c.transport), c.refusal) << c.what;
    }
}

struct AnnounceCase
{
    const char* what;
    bool closed;
    collab::Transport transport;
    std::string caller;
    std::vector<int> certifiedIds;
    std::string proxy;
    std::string refusal; // empty: accepted
};

TEST_F(Policy, AnnouncementsByMode)
{
    using collab::Transport;
    const std::string node2 = "contact:tcp -h 127.0.0.2 -p 4062:udp -h 127.0.0.2 -p 4062";
    const std::string notHost = "a caller that is no host of local.cfg";
    const std::string otherHost = "a proxy that names another host than the caller";
    const std::string certificate = "a certificate whose node id local.cfg does not give to that host";
    const std::vector<AnnounceCase> cases = {
        {"open: anyone, anything", false, Transport::tcp, "10.9.9.9", {}, "contact:tcp -h 10.1.1.1 -p 1", ""},
        {"closed: a member for itself", true, Transport::tcp, "127.0.0.2", {}, node2, ""},
        {"closed: a member on another port",
         true,
         Transport::tcp,
         "127.0.0.2",
         {},
         "contact:tcp -h 127.0.0.2 -p 7",
         ""},
        {"closed: IPv6 member", true, Transport::tcp, "0:0::1", {}, "contact:tcp -h \"::1\" -p 7", ""},
        {"closed: IPv4 mapped into IPv6", true, Transport::tcp, "::ffff:127.0.0.2", {}, node2, ""},
        {"closed: stranger", true, Transport::tcp, "127.0.0.5", {}, "contact:tcp -h 127.0.0.5 -p 1", notHost},
        {"closed: stranger names a member", true, Transport::tcp, "127.0.0.5", {}, node2, notHost},
        {"closed: unknown caller", true, Transport::tcp, "this process", {}, node2, notHost},
        {"closed: member names a third host",
         true,
         Transport::tcp,
         "127.0.0.2",
         {},
         "contact:tcp -h 127.0.0.9 -p 1",
         otherHost},
        {"closed: a third host behind its own",
         true,
         Transport::tcp,
         "127.0.0.2",
         {},
         "contact:tcp -h 127.0.0.2 -p 1:tcp -h 127.0.0.9 -p 1",
         otherHost},
        {"closed: a datagram endpoint elsewhere",
         true,
         Transport::tcp,
         "127.0.0.2",
         {},
         "contact:tcp -h 127.0.0.2 -p 1:udp -h 127.0.0.9 -p 1",
         otherHost},
        {"closed: a host name is not resolved",
         true,
         Transport::tcp,
         "127.0.0.1",
         {},
         "contact:tcp -h localhost -p 1",
         otherHost},
        {"closed: datagram only",
         true,
         Transport::tcp,
         "127.0.0.2",
         {},
         "contact:udp -h 127.0.0.2 -p 1",
         "a proxy without a stream endpoint"},
        {"closed: no endpoint",
         true,
         Transport::tcp,
         "127.0.0.2",
         {},
         "contact@adapter",
         "a proxy without a stream endpoint"},
        {"closed: certificate binds an id of that host",
         true,
         Transport::ssl,
         "127.0.0.2",
         {3},
         "contact:ssl -h 127.0.0.2 -p 1",
         ""},
        {"closed: certificate binds another host's id",
         true,
         Transport::ssl,
         "127.0.0.2",
         {1},
         "contact:ssl -h 127.0.0.2 -p 1",
         certificate},
        {"closed: certificate binds an unknown id",
         true,
         Transport::ssl,
         "127.0.0.2",
         {9},
         "contact:ssl -h 127.0.0.2 -p 1",
         certificate},
        {"closed: one of two ids fits", true, Transport::ssl, "127.0.0.2", {1, 2}, "contact:ssl -h 127.0.0.2 -p 1", ""},
    };
    for(const auto& c : cases)
    {
        const auto policy = made(c.closed, c.transport);
        EXPECT_EQ(policy->announceRefusal(c.caller, c.certifiedIds, proxy(c.proxy)).reason, c.refusal) << c.what;
    }
}

// The refusing node's own report names the certificate's ids and those local.cfg gives the
// caller's host (127.0.0.2 has ids 2 and 3); the caller is told the reason alone.
TEST_F(Policy, CertificateRefusalNamesTheIdsOfBothSides)
{
    struct Case
    {
        std::vector<int> certifiedIds;
        std::string detail;
    };
    const std::vector<Case> cases{
        {{1}, "the certificate is for id 1, local.cfg gives that host ids 2 and 3"},
        {{1, 4, 9}, "the certificate is for ids 1, 4 and 9, local.cfg gives that host ids 2 and 3"},
        {{10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
         "the certificate is for ids 10, 11, 12, 13, 14, 15, 16, 17 and 2 more, local.cfg gives that host ids 2 and 3"},
    };
    const auto policy = made(true, collab::Transport::ssl);
    for(const auto& c : cases)
    {
        const auto refusal =
            policy->announceRefusal("127.0.0.2", c.certifiedIds, proxy("contact:ssl -h 127.0.0.2 -p 1"));
        EXPECT_EQ(refusal.reason, "a certificate whose node id local.cfg does not give to that host");
        EXPECT_EQ(refusal.detail, c.detail);
    }
    EXPECT_EQ(policy->announceRefusal("127.0.0.2", {3}, proxy("contact:ssl -h 127.0.0.9 -p 1")).detail, "");
}

TEST_F(Policy, ValuesByMode)
{
    struct Case
    {
        bool closed;
        std::string caller;
        std::vector<int> certifiedIds;
        int senderId;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {false, "10.9.9.9", {}, 77, true},  {true, "127.0.0.1", {}, 1, true},     {true, "127.0.0.2", {}, 2, true},
        {true, "127.0.0.2", {}, 3, true}, // two ids on one host
        {true, "127.0.0.2", {}, 1, false},  {true, "127.0.0.5", {}, 1, false},    {true, "127.0.0.5", {}, 5, false},
        {true, "::1", {}, 4, true},         {true, "127.0.0.2", {2}, 2, true},    {true, "127.0.0.2", {3}, 2, false},
        {true, "127.0.0.2", {1}, 1, false}, {true, "this process", {}, 1, false},
    };
    for(const auto& c : cases)
    {
        const auto policy = made(c.closed);
        EXPECT_EQ(policy->valueAccepted(c.caller, c.certifiedIds, c.senderId), c.accepted)
            << c.caller << " claims " << c.senderId;
    }
}

TEST_F(Policy, EntriesAreBoundedPerHostAndInAll)
{
    using Admission = GroupPolicy::Admission;
    GroupSettings settings;
    settings.maxEntriesPerHost = 3;
    settings.maxEntries = 5;
    GroupPolicy policy;
    policy.configure(settings, peers);
    // Announcing host and the admission it gets, in call order.
    const std::vector<std::pair<std::string, Admission>> calls = {
        {"127.0.0.5", Admission::Admitted}, {"127.0.0.5", Admission::Admitted}, {"127.0.0.5", Admission::Admitted},
        {"127.0.0.5", Admission::HostFull}, {"127.0.0.6", Admission::Admitted}, {"127.0.0.7", Admission::Admitted},
        {"127.0.0.8", Admission::AllFull},  {"127.0.0.6", Admission::AllFull},  {"127.0.0.5", Admission::HostFull},
    };
    for(std::size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ(policy.admitEntry(calls[i].first), calls[i].second) << "call " << i << " from " << calls[i].first;
    }
}

TEST(Settings, ReadFromProperties)
{
    struct Case
    {
        std::map<std::string, std::string> set;
        bool valid;
        std::size_t bound;
        std::size_t total;
        bool closed;
        collab::Transport transport;
    };
    using collab::Transport;
    const std::size_t fallback = GroupSettings::defaultMaxEntriesPerHost;
    const std::size_t total = GroupSettings::defaultMaxEntries;
    const std::vector<Case> cases = {
        {{}, true, fallback, total, false, Transport::tcp},
        {{{"Collab.MaxEntriesPerHost", "5"}, {"Collab.ClosedGroup", "1"}, {"Collab.Transport", "ssl"}},
         true,
         5,
         total,
         true,
         Transport::ssl},
        {{{"Collab.MaxEntries", "7"}, {"Collab.MaxEntriesPerHost", "9"}}, true, 9, 7, false, Transport::tcp},
        {{{"Collab.ClosedGroup", "0"}, {"Collab.Transport", "tcp"}}, true, fallback, total, false, Transport::tcp},
        {{{"Collab.MaxEntriesPerHost", "0"}}, false, 0, 0, false, Transport::tcp},
        {{{"Collab.MaxEntriesPerHost", "-1"}}, false, 0, 0, false, Transport::tcp},
        {{{"Collab.MaxEntriesPerHost", "99999999999"}}, false, 0, 0, false, Transport::tcp},
        {{{"Collab.MaxEntries", "0"}}, false, 0, 0, false, Transport::tcp},
        {{{"Collab.MaxEntries", "lots"}}, false, 0, 0, false, Transport::tcp},
        {{{"Collab.MaxEntries", "1e5"}}, false, 0, 0, false, Transport::tcp},
        {{{"Collab.ClosedGroup", "yes"}}, false, 0, 0, false, Transport::tcp},
        {{{"Collab.Transport", "SSL"}}, false, 0, 0, false, Transport::tcp},
    };
    for(const auto& c : cases)
    {
        auto properties = Ice::createProperties();
        for(const auto& [name, value] : c.set)
        {
            properties->setProperty(name, value);
        }
        if(!c.valid)
        {
            EXPECT_THROW(collab::readGroupSettings(properties), collab::SettingsError);
            continue;
        }
        const auto settings = collab::readGroupSettings(properties);
        EXPECT_EQ(settings.maxEntriesPerHost, c.bound);
        EXPECT_EQ(settings.maxEntries, c.total);
        EXPECT_EQ(settings.closedGroup, c.closed);
        EXPECT_EQ(settings.transport, c.transport);
    }
    // A real group (a hundred nodes on one host, each restarted a few times) stays under both,
    // and one host alone cannot take the whole list.
    EXPECT_GE(fallback, 1000u);
    EXPECT_LT(fallback, total);
}

TEST(Addresses, CanonicalForms)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"::ffff:10.0.0.3", "10.0.0.3"},
        {"FE80::1", "fe80::1"},
        {"localhost", ""},
        {"127.1", ""},
        {"", ""},
    };
    for(const auto& [text, canonical] : cases)
    {
        EXPECT_EQ(collab::canonicalAddress(text), canonical) << text;
    }
}

TEST(Addresses, ClosedGroupCallsFromItsOwnHost)
{
    struct Case
    {
        std::string host;
        std::set<std::string> members;
        std::string calling; // empty with a non-empty error: a SettingsError holding it
        std::string error;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", {"127.0.0.2"}, "127.0.0.1", ""},
        {"::ffff:127.0.0.1", {"127.0.0.2"}, "127.0.0.1", ""},
        {"::1", {"::1"}, "::1", ""},
        {"fe80::1%lo", {"fe80::2"}, "fe80::1%lo", ""},
        {"localhost", {"127.0.0.2"}, "127.0.0.1", ""},
        {"localhost", {"127.0.0.2", "::1"}, "127.0.0.1", ""},
        {"no-such-host.invalid", {"127.0.0.2"}, "", "does not resolve"},
        {"no-such-host.invalid", {}, "", ""},
    };
    for(const auto& c : cases)
    {
        if(c.error.empty())
        {
            EXPECT_EQ(collab::callingAddress(c.host, c.members), c.calling) << c.host;
            continue;
        }
        try
        {
            collab::callingAddress(c.host, c.members);
            ADD_FAILURE() << c.host << " gave an address";
        }
        catch(const collab::SettingsError& ex)
        {
            const std::string what = ex.what();
            EXPECT_EQ(what.find("the host " + c.host + " of the host line " + c.error), 0u) << what;
            EXPECT_NE(what.find("Ice.Default.SourceAddress"), std::string::npos) << what;
        }
    }
}

TEST_F(Policy, AnnouncedProxyGetsTheNodesSourceAddress)
{
    // A proxy as a request carries it: marshaled, then read by the node's communicator.
    const auto marshaled = [](const std::shared_ptr<Ice::Communicator>& reader, const mirvek::net::ContactPrxPtr& p)
    {
        Ice::OutputStream out(communicator, Ice::Encoding_1_0);
        out.write(p);
        Ice::InputStream in(reader, Ice::Encoding_1_0, out.finished());
        mirvek::net::ContactPrxPtr read;
        in.read(read);
        return read;
    };
    const auto announced = proxy("contact -o:tcp -h 127.0.0.2 -p 4062 -t 60000:udp -h 127.0.0.2 -p 4062");

    const auto plain = marshaled(communicator, announced);
    EXPECT_EQ(collab::withNodeDefaults(plain, communicator), plain);
    // An announced timeout gives way to the node's.
    const auto ownTimeout = collab::withNodeDefaults(marshaled(communicator, announced->ice_timeout(5)), communicator);
    EXPECT_EQ(ownTimeout->ice_toString(), plain->ice_toString());

    Ice::InitializationData init;
    init.properties = collab::nodeDefaultProperties();
    init.properties->setProperty("Ice.Default.SourceAddress", "127.0.0.1");
    Ice::CommunicatorHolder closed(init);
    const auto read = marshaled(closed.communicator(), announced);
    EXPECT_EQ(read->ice_toString().find("--sourceAddress"), std::string::npos) << read->ice_toString();
    const auto rebuilt = collab::withNodeDefaults(read, closed.communicator());
    ASSERT_EQ(rebuilt->ice_getEndpoints().size(), 2u);
    for(const auto& endpoint : rebuilt->ice_getEndpoints())
    {
        EXPECT_NE(endpoint->toString().find("--sourceAddress 127.0.0.1"), std::string::npos) << endpoint->toString();
    }
    // Everything else of the proxy stays as announced.
    EXPECT_TRUE(rebuilt->ice_isOneway());
    EXPECT_EQ(rebuilt->ice_getIdentity(), read->ice_getIdentity());
    EXPECT_EQ(rebuilt->ice_getEncodingVersion(), read->ice_getEncodingVersion());
    EXPECT_EQ(rebuilt->ice_getEndpoints()[0]->getInfo()->timeout, 60000);
}

TEST(Certificates, IdInName)
{
    const std::vector<std::pair<std::string, int>> bound = {
        {"collab-node-1", 1}, {"collab-node-0", 0}, {"collab-node-2147483647", 2147483647}};
    for(const auto& [name, expected] : bound)
    {
        int id = -1;
        EXPECT_TRUE(collab::idOfCertificateName(name, id)) << name;
        EXPECT_EQ(id, expected) << name;
    }
    for(const std::string name :
        {"collab-node-", "collab-node-01", "collab-node--1", "collab-node-+1", "collab-node-2147483648",
         "collab-node-1x", "Collab-node-1", "xcollab-node-1", "collab-node-99999999999", "node-1"})
    {
        int id = -1;
        EXPECT_FALSE(collab::idOfCertificateName(name, id)) << name;
    }
}

TEST(Transports, EndpointsAndProxyText)
{
    using collab::Transport;
    EXPECT_EQ(collab::listenEndpoints(Transport::tcp, false, "10.0.0.2", 802),
              "tcp -p 802 -h 10.0.0.2:udp -p 802 -h 10.0.0.2");
    EXPECT_EQ(collab::listenEndpoints(Transport::tcp, false, "fe80::1", 802),
              "tcp -p 802 -h \"fe80::1\":udp -p 802 -h \"fe80::1\"");
    EXPECT_EQ(collab::listenEndpoints(Transport::tcp, true, "10.0.0.2", 802), "tcp -p 802 -h 10.0.0.2");
    EXPECT_EQ(collab::listenEndpoints(Transport::tcp, true, "fe80::1", 802), "tcp -p 802 -h \"fe80::1\"");
    EXPECT_EQ(collab::contactProxyText(Transport::tcp, "10.0.0.2", 802), "contact:tcp -h 10.0.0.2 -p 802\n");
    for(const bool closed : {false, true})
    {
        EXPECT_EQ(collab::listenEndpoints(Transport::ssl, closed, "10.0.0.2", 802), "ssl -p 802 -h 10.0.0.2");
        EXPECT_EQ(collab::listenEndpoints(Transport::ssl, closed, "fe80::1", 802), "ssl -p 802 -h \"fe80::1\"");
    }
    EXPECT_EQ(collab::contactProxyText(Transport::ssl, "10.0.0.2", 802), "contact:ssl -h 10.0.0.2 -p 802\n");
}

}
