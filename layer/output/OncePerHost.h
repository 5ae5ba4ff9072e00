// The memory of which hosts were already reported, so that each is reported once.

#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>

namespace collab
{

// Remembers which hosts a report was already made for, so that each host is reported once. It
// holds at most a fixed number of hosts: a peer that forges source addresses cannot make the
// node's memory grow through it, only lose further reports.
class OncePerHost
{
public:
    static constexpr std::size_t maxHosts = 4096;

    // True the first time a host is seen.
    bool first(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if(_hosts.size() >= maxHosts)
        {
            return false;
        }
        return _hosts.insert(host).second;
    }

private:
    std::mutex _mutex;
    std::unordered_set<std::string> _hosts;
};

}
