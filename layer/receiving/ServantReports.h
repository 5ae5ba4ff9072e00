// The servant's reports of what it dropped or refused, once per host.

#pragma once

#include "OncePerHost.h"

#include <atomic>
#include <functional>
#include <string>

namespace collab
{

// The servant's reports on standard error. Each kind is reported once per calling host (the
// bound of all hosts' entries once in all), so that a peer that keeps sending what the node
// refuses costs one line, not a flood. The servants that share one object share its memory of
// what was reported.
class ServantReports
{
public:
    using Sink = std::function<void(const std::string&)>;

    enum class Refusal
    {
        Proxy,    // the announced proxy is beyond the node's bounds
        Rules,    // the group's rules refuse the caller or its proxy
        HostFull, // the caller has added its bound of entries
        AllFull   // all hosts together have added theirs
    };

    explicit ServantReports(Sink sink);

    // A value that the group's rules dropped: its claimed sender is not the calling host's.
    void droppedValue(const std::string& host, int senderId);

    // A refused announcement; what says why, as the line's own words ("refused the ..."), and
    // detail, when not empty, what more the line says after the host.
    void refusedAnnouncement(Refusal kind, const std::string& host, const std::string& what,
                             const std::string& detail = std::string());

private:
    const Sink _sink;
    OncePerHost _droppedValues;
    OncePerHost _refusedProxies;
    OncePerHost _refusedByRules;
    OncePerHost _hostsFull;
    std::atomic<bool> _allFullReported{false};
};

}
