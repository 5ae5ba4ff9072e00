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
// node's memory grow through it, only lose further reports, and that is said once.
class OncePerHost
{
public:
    static constexpr std::size_t maxHosts = 4096;

    enum class Seen
    {
        First,       // a host not seen before: report it
        Before,      // a host reported before, or one beyond the memory after the first such
        BeyondMemory // the first host that the full memory cannot take: say that no more are reported
    };

    Seen see(const std::string& host)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if(_hosts.count(host) > 0)
        {
            return Seen::Before;
        }
        if(_hosts.size() >= maxHosts)
        {
            const bool first = !_full;
            _full = true;
            return first ? Seen::BeyondMemory : Seen::Before;
        }
        _hosts.insert(host);
        return Seen::First;
    }

    // True the first time a host is seen, while the memory has room.
    bool first(const std::string& host) { return see(host) == Seen::First; }

private:
    std::mutex _mutex;
    std::unordered_set<std::string> _hosts;
    bool _full = false;
};

}
