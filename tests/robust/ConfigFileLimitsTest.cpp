// local.cfg files far beyond anything written by hand: very long lines, every byte value and
// a huge number of lines, written to disk and read through the node's own file reader.

#include "ConfigReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

using collab::NodeConfig;
using collab::PeerEntry;

namespace
{

// What a file should read as; filled in by the same code that writes the file.
struct Expected
{
    bool hostLineSeen = false;
    int ownId = 0;
    int ownPort = 0;
    std::string ownHost;
    std::vector<PeerEntry> peers;
};

struct FileCase
{
    const char* name;
    std::function<void(std::ostream&, Expected&)> write;
};

std::string everyByteBut(const std::string& excluded)
{
    std::string bytes;
    for(int b = 0; b < 256; ++b)
    {
        if(excluded.find(static_cast<char>(b)) == std::string::npos)
        {
            bytes += static_cast<char>(b);
        }
    }
    return bytes;
}

const std::size_t longLine = std::size_t(16) << 20;
const int manyLines = 1000000;

const FileCase cases[] = {
    {"LongPeerHost",
     [](std::ostream& out, Expected& e)
     {
         const std::string host(longLine, 'x');
         out << "9:" << host << ":7\n";
         e.peers.push_back({9, 7, host});
     }},
    {"LongHostLineWithColons",
     [](std::ostream& out, Expected& e)
     {
         std::string host;
         while(host.size() < longLine)
         {
             host += "fe80::1:";
         }
         host += "end";
         out << "host:3:" << host << ":803";
         e = Expected{true, 3, 803, host, {}};
     }},
    {"LongCommentAndLongLineWithoutColon",
     [](std::ostream& out, Expected& e)
     {
         out << '#' << std::string(longLine, ':') << "\n" << std::string(longLine, '5') << "\n";
         // A line without ':' is all host, and its id and port are its number: far out of range.
         e.peers.push_back({INT_MAX, INT_MAX, std::string(longLine, '5')});
     }},
    {"EveryByteValueInFields",
     [](std::ostream& out, Expected& e)
     {
         const std::string peerHost = everyByteBut("\n:");
         const std::string ownHost = everyByteBut("\n");
         out << "4:" << peerHost << ":8\r\n";
         out << "host:1:" << ownHost << ":2\n";
         out << "#" << everyByteBut("\n") << "\n";
         e = Expected{true, 1, 2, ownHost, {{4, 8, peerHost}}};
     }},
    {"NulBytesAndLoneCarriageReturns",
     [](std::ostream& out, Expected& e)
     {
         out << std::string("\0\0:\0:\0\n", 7) << "a\rb:\r:\r7\r\n"
             << "\r\r\n";
         e.peers.push_back({0, 0, std::string(1, '\0')});
         e.peers.push_back({0, 7, "\r"});
         e.peers.push_back({0, 0, "\r"});
     }},
    {"CarriageReturnAtEndOfFileWithoutLineFeed",
     [](std::ostream& out, Expected& e)
     {
         // Only a CR directly before a LF belongs to the line end.
         out << "1:a:1\nx\r";
         e.peers.push_back({1, 1, "a"});
         e.peers.push_back({0, 0, "x\r"});
     }},
    {"MillionPeerLines",
     [](std::ostream& out, Expected& e)
     {
         for(int i = 0; i < manyLines; ++i)
         {
             const std::string host = "10." + std::to_string(i % 256) + ".0." + std::to_string(i % 7);
             out << i << ":" << host << ":" << (i % 65536) << (i % 2 ? "\r\n" : "\n");
             e.peers.push_back({i, i % 65536, host});
         }
     }},
    {"MillionEmptyLinesAndComments",
     [](std::ostream& out, Expected& e)
     {
         for(int i = 0; i < manyLines; ++i)
         {
             out << (i % 2 ? "#comment\n" : "\n");
             if(i % 2 == 0)
             {
                 e.peers.push_back({});
             }
         }
         out << "host:7:h:9\n";
         e.hostLineSeen = true;
         e.ownId = 7;
         e.ownHost = "h";
         e.ownPort = 9;
     }},
    {"MillionHostLinesTheLastWins",
     [](std::ostream& out, Expected& e)
     {
         for(int i = 0; i < manyLines; ++i)
         {
             out << "host:" << i << ":h" << i << ":" << i << "\n";
         }
         e = Expected{true, manyLines - 1, manyLines - 1, "h" + std::to_string(manyLines - 1), {}};
     }},
};

void PrintTo(const FileCase& c, std::ostream* os)
{
    *os << c.name;
}

class HugeFile : public testing::TestWithParam<FileCase>
{
};

TEST_P(HugeFile, ReadsAsTheFormatSays)
{
    // The pid keeps runs of the suite that share the machine apart.
    const std::string path =
        testing::TempDir() + "collab-robust-" + std::to_string(getpid()) + "-" + GetParam().name + ".cfg";
    Expected expected;
    {
        std::ofstream out(path, std::ios::binary);
        GetParam().write(out, expected);
        ASSERT_TRUE(out.good()) << "could not write " << path;
    }
    const NodeConfig config = collab::readConfigFile(path);
    std::remove(path.c_str());

    EXPECT_TRUE(config.fileFound);
    EXPECT_EQ(config.hostLineSeen, expected.hostLineSeen);
    EXPECT_EQ(config.ownId, expected.ownId);
    EXPECT_EQ(config.ownPort, expected.ownPort);
    EXPECT_TRUE(config.ownHost == expected.ownHost)
        << "own host of " << config.ownHost.size() << " bytes, expected " << expected.ownHost.size();
    ASSERT_EQ(config.peers.size(), expected.peers.size());
    for(std::size_t i = 0; i < expected.peers.size(); ++i)
    {
        // Compared field by field so that a mismatch does not print megabytes.
        const auto& got = config.peers[i];
        const auto& want = expected.peers[i];
        ASSERT_TRUE(got.id == want.id && got.port == want.port && got.host == want.host)
            << "peer " << i << ": id " << got.id << " port " << got.port << " host of " << got.host.size()
            << " bytes; expected id " << want.id << " port " << want.port << " host of " << want.host.size()
            << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HugeFile, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}
