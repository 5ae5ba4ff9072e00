/*
 * Checks when two contacts count as the same place to connect to. The first test takes hosts
 * alone: `canonicalHost` must give one text for the spellings of an address and different texts
 * for different hosts. The second takes whole proxies and compares what `destinationKeys` gives
 * for each, which builds on the same host rules and adds transport, port and the set of endpoints.
 */
#include "DestinationKey.h"
#include "NodeCommunicator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(DestinationKey, EverySpellingOfOneAddressIsOneHost)
{
    struct Case
    {
        std::vector<std::string> spellings;
        std::string canonical;
    };
    const std::vector<Case> cases{
        {{"127.0.0.1", "127.0.0.01", "0177.0.0.1", "0x7f.0.0.1", "0X7F.0.0.0x1", "2130706433", "0x7f000001", "127.1",
          "127.0.1", "::ffff:127.0.0.1", "0:0:0:0:0:ffff:7f00:1", "[::ffff:127.0.0.1]", "localhost", "LOCALHOST",
          "LocalHost.", ""},
         "127.0.0.1"},
        {{"10.0.0.2", "10.0.0.02", "10.2", "167772162", "::FFFF:10.0.0.2"}, "10.0.0.2"},
        {{"::1", "0:0:0:0:0:0:0:1", "0000::0001", "[::1]", "::1%1", "::1%2", "::1%lo", "[::1%4294967295]"}, "::1"},
        {{"fe80::1", "FE80:0:0::1", "fe80::1%1", "fe80::1%2"}, "fe80::1"},
        {{"node2.example", "NODE2.Example", "node2.example."}, "node2.example"},
    };
    for(const auto& c : cases)
    {
        for(const auto& spelling : c.spellings)
        {
            EXPECT_EQ(collab::canonicalHost(spelling), c.canonical) << "spelling " << spelling;
        }
    }
    // Not one address: these stay apart.
    const std::vector<std::string> distinct{"127.0.0.1",     "127.0.0.2",         "::1",
                                            "10.0.0.1",      "::ffff:10.0.0.1:1", "localhost2",
                                            "node2.example", "node3.example",     "0x7g.0.0.1"};
    for(std::size_t i = 0; i < distinct.size(); ++i)
    {
        for(std::size_t j = i + 1; j < distinct.size(); ++j)
        {
            EXPECT_NE(collab::canonicalHost(distinct[i]), collab::canonicalHost(distinct[j]))
                << distinct[i] << " / " << distinct[j];
        }
    }
}

TEST(DestinationKey, ProxiesShareADestinationWhenIceConnectsToTheSameTransportAddressAndPort)
{
    struct Case
    {
        std::string first;
        std::string second;
        bool shared;
    };
    // Facet, mode, timeout, compression, a udp endpoint beside tcp and the ws resource make no
    // difference, nor do the order or repetition of endpoints. One additional tcp port does: the
    // keys must match as a whole, so an overlap is not enough.
    const std::vector<Case> cases{
        {"a:tcp -h 127.0.0.1 -p 801", "b -f facet -o:tcp -h 0x7f.0.0.1 -p 801 -t 5000 -z", true},
        {"a:tcp -h 127.0.0.1 -p 801", "b:tcp -h \"::ffff:127.0.0.1\" -p 801", true},
        {"a:tcp -h 127.0.0.1 -p 801", "b:tcp -h LOCALHOST -p 801:udp -h 127.0.0.1 -p 801", true},
        {"a:tcp -h 127.0.0.1 -p 801:tcp -h 10.0.0.1 -p 801", "b:tcp -h 10.1 -p 801:tcp -h 2130706433 -p 801", true},
        {"a:tcp -h 127.0.0.1 -p 801", "b:tcp -h 127.0.0.1 -p 801:tcp -h 127.0.0.01 -p 801", true},
        {"a:tcp -h 127.0.0.1 -p 801", "b:tcp -h 127.0.0.1 -p 802", false},
        {"a:tcp -h 127.0.0.1 -p 801", "b:tcp -h 127.0.0.2 -p 801", false},
        {"a:tcp -h 127.0.0.1 -p 801", "b:ws -h 127.0.0.1 -p 801", false},
        {"a:ws -h 127.0.0.1 -p 801 -r /x", "b:ws -h 127.1 -p 801 -r /y", true},
        {"a:tcp -h 127.0.0.1 -p 801", "b:tcp -h \"::1\" -p 801", false},
        {"a:tcp -h 127.0.0.1 -p 801", "b:tcp -h 127.0.0.1 -p 801:tcp -h 127.0.0.1 -p 802", false},
        // A secure proxy never calls a plain endpoint.
        {"a:tcp -h 127.0.0.1 -p 801", "b -s:tcp -h 127.0.0.1 -p 801", false},
    };
    NodeCommunicator ice;
    for(const auto& c : cases)
    {
        const auto first = collab::destinationKeys(ice.proxy(c.first));
        const auto second = collab::destinationKeys(ice.proxy(c.second));
        EXPECT_EQ(first == second, c.shared) << c.first << " / " << c.second;
    }
}

}
