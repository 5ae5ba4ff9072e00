#include "ConfigReader.h"
#include "CaseName.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
                    HostCase{"host:::", 0, "", 0}, HostCase{"host:99999999999:h:-99999999999", INT_MAX, "h", INT_MIN}),
    [](const testing::TestParamInfo<HostCase>& info) { return caseName(info.index, info.param.line); });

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
                                         PeerCase{"x#:a:b#", 0, "a", 0}, PeerCase{"\t\v 5:a:\f6", 5, "a", 6}),
                         [](const testing::TestParamInfo<PeerCase>& info)
                         { return caseName(info.index, info.param.line); });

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

TEST(ConfigFile, HostileContentIsReadAndLongHostsKeepTheirFirstKilobyte)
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
    EXPECT_EQ(config.peers[0], (PeerEntry{9, 7, longHost.substr(0, collab::maxHostField)}));
    EXPECT_EQ(config.peers[1], (PeerEntry{3, 4, std::string("\x01\xff\x00\x7f", 4)}));
    EXPECT_EQ(config.peers.back(), (PeerEntry{99999, 99999, "h"}));
}

TEST(ConfigFile, LongFieldsKeepTheirFirstKilobyteAndNumbersAreReadWhole)
{
    const std::size_t cap = collab::maxHostField;
    const std::string spaces(1 << 20, ' ');
    const auto config =
        read("1:" + std::string(cap, 'a') + ":1\n" + "2:" + std::string(cap + 1, 'b') + ":2\n" + spaces +
             "3:c:" + spaces + "42\n" + "host:" + spaces + "7:" + std::string(2 * cap, 'h') + "::x:" + spaces + "-9\n");
    ASSERT_EQ(config.peers.size(), 3u);
    EXPECT_EQ(config.peers[0], (PeerEntry{1, 1, std::string(cap, 'a')}));
    EXPECT_EQ(config.peers[1], (PeerEntry{2, 2, std::string(cap, 'b')}));
    EXPECT_EQ(config.peers[2].id, 3);
    EXPECT_EQ(config.peers[2].port, 42);
    EXPECT_TRUE(config.hostLineSeen); // the text before the first ':' is "host"
    EXPECT_EQ(config.ownId, 7);

    // The own host runs to the last ':', also when that is beyond the part kept.
    const auto own = read("host:" + spaces + "7:" + std::string(2 * cap, 'h') + "::x:" + spaces + "-9\n");
    EXPECT_TRUE(own.hostLineSeen);
    EXPECT_EQ(own.ownId, 7);
    EXPECT_EQ(own.ownHost, std::string(cap, 'h'));
    EXPECT_EQ(own.ownPort, -9);
    const auto shortOwn = read("host:7:h::x:9\n");
    EXPECT_EQ(shortOwn.ownHost, "h::x");
}

TEST(ConfigFile, ChunkBoundariesChangeNothing)
{
    // Reads the same text with a CR LF, a ':' and a comment's end at every offset around
    // the reader's chunk boundary.
    for(std::size_t pad = 65530; pad < 65540; ++pad)
    {
        const std::string lead(pad, 'x');
        const std::string text = "#" + lead + "\r\n" + "1:" + lead + ":5\r\n" + lead + "\r" + "host:2:h:6\r\n";
        const auto config = read(text);
        ASSERT_EQ(config.peers.size(), 2u) << pad;
        EXPECT_EQ(config.peers[0], (PeerEntry{1, 5, lead.substr(0, collab::maxHostField)})) << pad;
        // A CR not before a LF stays in its line, so the host line is part of a peer line.
        EXPECT_EQ(config.peers[1], (PeerEntry{0, 0, "2"})) << pad;
        EXPECT_FALSE(config.hostLineSeen) << pad;
    }
}

TEST(ConfigFile, AByteOrderMarkMakesTheHostLineAPeerLineAndIsNoted)
{
    const auto marked = read("\xEF\xBB\xBFhost:1:127.0.0.1:2\n3:b:4\n");
    EXPECT_FALSE(marked.hostLineSeen);
    EXPECT_TRUE(marked.hostLineBehindByteOrderMark);
    ASSERT_EQ(marked.peers.size(), 2u);
    EXPECT_EQ(marked.peers[0], (PeerEntry{0, 127, "1"}));

    EXPECT_FALSE(read("\xEF\xBB\xBF"
                      "3:b:4\n")
                     .hostLineBehindByteOrderMark);
    EXPECT_FALSE(read("3:b:4\n\xEF\xBB\xBFhost:1:a:2\n").hostLineBehindByteOrderMark);
    const auto both = read("\xEF\xBB\xBFhost:1:a:2\nhost:5:b:6\n");
    EXPECT_TRUE(both.hostLineSeen);
    EXPECT_EQ(both.ownId, 5);
}

// Files that are not read, each found without blocking.
class UnreadFile : public testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/collab-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/local.cfg";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(path.c_str());
        rmdir(dir.c_str());
    }
    void expectState(collab::ConfigFileState state, const char* kind = "")
    {
        const auto config = collab::readConfigFile(path);
        EXPECT_EQ(config.fileState, state);
        EXPECT_EQ(config.fileKind, kind);
        EXPECT_FALSE(config.fileFound);
        EXPECT_TRUE(config.peers.empty());
        try
        {
            collab::requireUsable(config);
            ADD_FAILURE() << "requireUsable accepted it";
        }
        catch(const collab::ConfigFileError& ex)
        {
            EXPECT_EQ(ex.state, state);
        }
    }
    std::string dir;
    std::string path;
};

TEST_F(UnreadFile, Missing)
{
    expectState(collab::ConfigFileState::Missing);
}

TEST_F(UnreadFile, Fifo)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    expectState(collab::ConfigFileState::NotRegular, "a FIFO");
}

TEST_F(UnreadFile, Socket)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    expectState(collab::ConfigFileState::NotRegular, "a socket");
}

TEST_F(UnreadFile, Directory)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    expectState(collab::ConfigFileState::Directory);
}

TEST_F(UnreadFile, EndlessDevice)
{
    ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
    expectState(collab::ConfigFileState::NotRegular, "a character device");
}

TEST_F(UnreadFile, ReadFails)
{
    // A regular file by its type whose read at offset 0 fails, for root too.
    ASSERT_EQ(symlink("/proc/self/mem", path.c_str()), 0);
    expectState(collab::ConfigFileState::Unreadable);
    EXPECT_EQ(collab::readConfigFile(path).error, EIO);
}

TEST(ConfigFile, AFileWithoutHostLineIsNotUsable)
{
    const auto config = read("1:a:1\n");
    EXPECT_THROW(collab::requireUsable(config), collab::ConfigFileError);
}

}
