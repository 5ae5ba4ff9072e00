// Fuzz target for the local.cfg reader: besides not crashing, every input must read the way
// the file format says, checked through properties that hold for any bytes.

#include "ConfigReader.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using collab::NodeConfig;
using collab::PeerEntry;

namespace
{

void require(bool holds, const char* what)
{
    if(!holds)
    {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

NodeConfig read(const std::string& text)
{
    std::istringstream in(text);
    return collab::readConfig(in);
}

// The lines of the file as the format defines them: each ends at a LF, which is dropped
// together with one CR directly before it; a last line without LF counts when not empty.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for(;;)
    {
        const auto lf = text.find('\n', start);
        if(lf == std::string::npos)
        {
            if(start < text.size())
            {
                lines.push_back(text.substr(start));
            }
            return lines;
        }
        std::string line = text.substr(start, lf - start);
        if(!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = lf + 1;
    }
}

bool isComment(const std::string& line)
{
    return !line.empty() && line[0] == '#';
}

bool isHostLine(const std::string& line)
{
    return line.substr(0, line.find(':')) == "host";
}

// One line read on its own; its CR LF end keeps a trailing CR of the line itself.
NodeConfig readAlone(const std::string& line)
{
    return read(line + "\r\n");
}

// atoi on the text, with values beyond the int range saturated.
int referenceNumber(const std::string& text)
{
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if(value > INT_MAX)
    {
        return INT_MAX;
    }
    if(value < INT_MIN)
    {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

bool sameOwn(const NodeConfig& a, const NodeConfig& b)
{
    return a.hostLineSeen == b.hostLineSeen && a.ownId == b.ownId && a.ownHost == b.ownHost && a.ownPort == b.ownPort;
}

bool same(const NodeConfig& a, const NodeConfig& b)
{
    return sameOwn(a, b) && a.peers == b.peers;
}

// LF line ends become CR LF, except where a CR stands before the LF already.
std::string withCrLf(const std::string& text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for(std::string::size_type i = 0; i < text.size(); ++i)
    {
        if(text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
        {
            out += '\r';
        }
        out += text[i];
    }
    return out;
}

// The configuration written back as a file of well-formed lines.
std::string written(const NodeConfig& config)
{
    std::string out;
    if(config.hostLineSeen)
    {
        out += "host:" + std::to_string(config.ownId) + ":" + config.ownHost + ":" + std::to_string(config.ownPort) +
               "\r\n";
    }
    for(const auto& peer : config.peers)
    {
        out += std::to_string(peer.id) + ":" + peer.host + ":" + std::to_string(peer.port) + "\r\n";
    }
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const NodeConfig config = read(text);
    const auto lines = linesOf(text);

    std::vector<std::string> peerLines;
    const std::string* lastHostLine = nullptr;
    for(const auto& line : lines)
    {
        if(isComment(line))
        {
            continue;
        }
        if(isHostLine(line))
        {
            lastHostLine = &line;
        }
        else
        {
            peerLines.push_back(line);
        }
    }

    require(config.peers.size() == peerLines.size(), "one peer per line that is neither comment nor host line");
    require(config.hostLineSeen == (lastHostLine != nullptr), "a host line is seen exactly when the file has one");
    if(lastHostLine)
    {
        require(sameOwn(config, readAlone(*lastHostLine)), "the own values come from the last host line alone");
    }
    else
    {
        require(config.ownId == 0 && config.ownHost.empty() && config.ownPort == 0, "no host line gives 0, empty, 0");
    }
    require(config.ownHost.find('\n') == std::string::npos, "the own host holds no line feed");
    for(std::size_t i = 0; i < peerLines.size(); ++i)
    {
        const auto& peer = config.peers[i];
        require(peer.host.find('\n') == std::string::npos, "a peer host holds no line feed");
        require(peer.host.find(':') == std::string::npos, "a peer host holds no colon");
        const auto alone = readAlone(peerLines[i]);
        require(alone.peers.size() == 1 && alone.peers[0] == peer, "each peer entry comes from its own line, in order");
        const auto& line = peerLines[i];
        require(peer.id == referenceNumber(line.substr(0, line.find(':'))), "the id is read as atoi reads it");
    }

    require(same(config, read(withCrLf(text))), "CR LF line ends read the same as LF");
    require(same(config, read(written(config))), "the values written back as a file read the same");

    // The number reader alone, on the raw bytes.
    require(collab::parseNumber(text) == referenceNumber(text), "parseNumber reads as atoi, saturated");
    return 0;
}
