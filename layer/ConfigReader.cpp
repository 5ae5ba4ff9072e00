#include "ConfigReader.h"

#include <climits>
#include <fstream>

namespace collab
{

namespace
{

using Pos = long long; // a separator position; -1 when absent

Pos findFrom(const std::string& line, Pos from)
{
    const auto at = line.find(':', static_cast<std::string::size_type>(from));
    return at == std::string::npos ? -1 : static_cast<Pos>(at);
}

Pos findLast(const std::string& line)
{
    const auto at = line.rfind(':');
    return at == std::string::npos ? -1 : static_cast<Pos>(at);
}

// A field starts one past the separator before it and ends before the one after it;
// a negative length means it runs to the end of the line.
std::string field(const std::string& line, Pos before, Pos after)
{
    const Pos start = before + 1;
    const Pos length = after - start;
    if(length < 0)
    {
        return line.substr(static_cast<std::string::size_type>(start));
    }
    return line.substr(static_cast<std::string::size_type>(start), static_cast<std::string::size_type>(length));
}

bool isAtoiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void readLine(const std::string& line, NodeConfig& config)
{
    if(!line.empty() && line[0] == '#')
    {
        return;
    }
    const Pos p1 = findFrom(line, 0);
    const Pos p2 = findFrom(line, p1 + 1);
    const std::string keyword = p1 < 0 ? line : line.substr(0, static_cast<std::string::size_type>(p1));
    if(keyword == "host")
    {
        const Pos last = findLast(line);
        config.ownId = parseNumber(field(line, p1, p2));
        config.ownHost = field(line, p2, last);
        config.ownPort = parseNumber(field(line, last, -1));
        config.hostLineSeen = true;
    }
    else
    {
        PeerEntry peer;
        peer.id = parseNumber(field(line, -1, p1));
        peer.host = field(line, p1, p2);
        peer.port = parseNumber(field(line, p2, -1));
        config.peers.push_back(std::move(peer));
    }
}

}

int parseNumber(const std::string& text)
{
    std::string::size_type i = 0;
    while(i < text.size() && isAtoiSpace(text[i]))
    {
        ++i;
    }
    bool negative = false;
    if(i < text.size() && (text[i] == '+' || text[i] == '-'))
    {
        negative = text[i] == '-';
        ++i;
    }
    long long value = 0;
    for(; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        if(value <= static_cast<long long>(INT_MAX) + 1)
        {
            value = value * 10 + (text[i] - '0');
        }
    }
    if(negative)
    {
        value = -value;
    }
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

NodeConfig readConfig(std::istream& in)
{
    NodeConfig config;
    std::string line;
    while(std::getline(in, line))
    {
        // Only a CR directly before a LF belongs to the line end.
        if(!in.eof() && !line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        readLine(line, config);
    }
    return config;
}

NodeConfig readConfigFile(const std::string& path)
{
    std::ifstream in(path);
    if(!in)
    {
        return NodeConfig();
    }
    NodeConfig config = readConfig(in);
    config.fileFound = true;
    return config;
}

}
