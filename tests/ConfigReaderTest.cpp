#include "ConfigReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

using collab::NodeConfig;
using collab::PeerEntry;
using collab::readConfig;

namespace
{

NodeConfig read(const std::string& text)
{
    std::istringstream in(text);
    return readConfig(in);
}

struct HostCase
{
    const char* line;
    int id;
    const char* host;
    int port;
};

class HostLine : public testing::TestWithParam<HostCase>
{
};

TEST_P(HostLine, SetsOwnFields)
{
    const auto& c = GetParam();
    const auto config = read(std::string(c.line) + "\n");
    EXPECT_TRUE(config.hostLineSeen);
    EXPECT_EQ(config.ownId, c.id);
    EXPECT_EQ(config.ownHost, c.host);
    EXPECT_EQ(config.ownPort, c.port);
    EXPECT_TRUE(config.peers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostLine,
    testing::Values(HostCase{"host:2:10.0.0.2:802", 2, "10.0.0.2", 802}, HostCase{"host", 0, "host", 0},
                    HostCase{"host:5", 5, "host", 5}, HostCase{"host:5:alpha", 5, "alpha", 0},
                    HostCase{"host:5:fe80::1:805", 5, "fe80::1", 805}, HostCase{"host: 42: a b :+7", 42, " a b ", 7},
                    HostCase{"host:-3:h:801abc", -3, "h", 801}, HostCase{"host:abc:h:x", 0, "h", 0},
                    HostCase{"host:::", 0, "", 0}, HostCase{"host:99999999999:h:-99999999999", INT_MAX, "h", INT_MIN}));

struct PeerCase
{
    const char* line;
    int id;
    const char* host;
    int port;
};

class PeerLine : public testing::TestWithParam<PeerCase>
{
};

TEST_P(PeerLine, AddsOneEntry)
{
    const auto& c = GetParam();
    const auto config = read(std::string(c.line) + "\n");
    ASSERT_EQ(config.peers.size(), 1u);
    EXPECT_EQ(config.peers[0], (PeerEntry{c.id, c.port, c.host}));
    EXPECT_FALSE(config.hostLineSeen);
    EXPECT_EQ(config.ownId, 0);
    EXPECT_EQ(config.ownHost, "");
    EXPECT_EQ(config.ownPort, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerLine,
                         testing::Values(PeerCase{"1:10.0.0.1:801", 1, "10.0.0.1", 801}, PeerCase{"", 0, "", 0},
                                         PeerCase{" #x", 0, " #x", 0}, PeerCase{"abc", 0, "abc", 0},
                                         PeerCase{"12", 12, "12", 12}, PeerCase{"7:alpha", 7, "alpha", 7},
                                         PeerCase{"7:alpha:807:x", 7, "alpha", 807},
                                         PeerCase{"7:alpha:beta:807", 7, "alpha", 0}, PeerCase{"Host:1:a:2", 0, "1", 0},
                                         PeerCase{"hosts:1:a:2", 0, "1", 0}, PeerCase{" host:1:a:2", 0, "1", 0},
                                         PeerCase{" 42:a:+7", 42, "a", 7}, PeerCase{"-3:a:801abc", -3, "a", 801},
                                         PeerCase{"x#:a:b#", 0, "a", 0}, PeerCase{"\t\v 5:a:\f6", 5, "a", 6}));

TEST(ConfigFile, ExampleOfTheReadme)
{
    const auto config = read("#group of three nodes, this file is for node 2\n"
                             "host:2:10.0.0.2:802\n"
                             "1:10.0.0.1:801\n"
                             "2:10.0.0.2:802\n"
                             "3:10.0.0.3:803\n");
    EXPECT_EQ(config.ownId, 2);
    EXPECT_EQ(config.ownHost, "10.0.0.2");
    EXPECT_EQ(config.ownPort, 802);
    const std::vector<PeerEntry> expected{{1, 801, "10.0.0.1"}, {2, 802, "10.0.0.2"}, {3, 803, "10.0.0.3"}};
    EXPECT_EQ(config.peers, expected);
}

TEST(ConfigFile, HostLineAnywhereAndTheLastOneWins)
{
    const auto first = read("1:a:1\nhost:1:x:10\n2:b:2\n");
    const auto last = read("1:a:1\n2:b:2\nhost:1:x:10\n");
    EXPECT_EQ(first.peers, last.peers);
    EXPECT_EQ(first.ownHost, last.ownHost);

    // Nothing of the first host line is merged into the second.
    const auto two = read("host:1:x:10\nhost:2:y\n");
    EXPECT_EQ(two.ownId, 2);
    EXPECT_EQ(two.ownHost, "y");
    EXPECT_EQ(two.ownPort, 0);
}

TEST(ConfigFile, CommentsOnlyInTheFirstColumn)
{
    const auto config = read("#host:1:a:1\n#1:a:1\n #2:b:2\n");
    EXPECT_FALSE(config.hostLineSeen);
    ASSERT_EQ(config.peers.size(), 1u);
    EXPECT_EQ(config.peers[0], (PeerEntry{0, 2, "b"}));
}

TEST(ConfigFile, LineEndsCrLfAndAMissingLastLineEnd)
{
    const auto lf = read("host:1:h:10\n2:a:20\n3:b:30\n");
    const auto crlf = read("host:1:h:10\r\n2:a:20\r\n3:b:30\r\n");
    const auto open = read("host:1:h:10\n2:a:20\n3:b:30");
    EXPECT_EQ(lf.peers, crlf.peers);
    EXPECT_EQ(lf.peers, open.peers);
    EXPECT_EQ(crlf.ownHost, "h");
    EXPECT_EQ(crlf.ownPort, 10);
    ASSERT_EQ(lf.peers.size(), 2u);
    EXPECT_EQ(lf.peers[1], (PeerEntry{3, 30, "b"}));
}

TEST(ConfigFile, EmptyLinesArePeersAndDuplicatesAreKept)
{
    const auto config = read("\n1:a:1\n1:a:1\n\n");
    const std::vector<PeerEntry> expected{{0, 0, ""}, {1, 1, "a"}, {1, 1, "a"}, {0, 0, ""}};
    EXPECT_EQ(config.peers, expected);
}

TEST(ConfigFile, MissingFileReadsAsEmpty)
{
    const auto config = collab::readConfigFile("/nonexistent-dir/local.cfg");
    EXPECT_FALSE(config.fileFound);
    EXPECT_FALSE(config.hostLineSeen);
    EXPECT_EQ(config.ownId, 0);
    EXPECT_EQ(config.ownHost, "");
    EXPECT_EQ(config.ownPort, 0);
    EXPECT_TRUE(config.peers.empty());
}

TEST(ConfigFile, ReadsAFileFromDisk)
{
    const std::string path = testing::TempDir() + "collab-config-test-" + std::to_string(getpid()) + ".cfg";
    {
        std::ofstream out(path, std::ios::binary);
        out << "host:4:127.0.0.1:9000\r\n5:127.0.0.1:9001";
    }
    const auto config = collab::readConfigFile(path);
    std::remove(path.c_str());
    EXPECT_TRUE(config.fileFound);
    EXPECT_EQ(config.ownPort, 9000);
    ASSERT_EQ(config.peers.size(), 1u);
    EXPECT_EQ(config.peers[0], (PeerEntry{5, 9001, "127.0.0.1"}));
}

TEST(ConfigFile, HostileContentIsReadWithoutLimits)
{
    std::string text;
    const std::string longHost(1 << 20, 'x');
    text += "9:" + longHost + ":7\n";
    text += std::string("3:\x01\xff\x00\x7f:4\n", 10);
    for(int i = 0; i < 100000; ++i)
    {
        text += std::to_string(i) + ":h:" + std::to_string(i) + "\n";
    }
    const auto config = read(text);
    ASSERT_EQ(config.peers.size(), 100002u);
    EXPECT_EQ(config.peers[0], (PeerEntry{9, 7, longHost}));
    EXPECT_EQ(config.peers[1], (PeerEntry{3, 4, std::string("\x01\xff\x00\x7f", 4)}));
    EXPECT_EQ(config.peers.back(), (PeerEntry{99999, 99999, "h"}));
}

}
