// The servant's reports of what it dropped or refused, once per host.

#include "ServantReports.h"
#include "Printable.h"

#include "ContactList.h"

namespace collab
{

ServantReports::ServantReports(Sink sink) : _sink(std::move(sink)) {}

namespace
{

// The line that says a once-per-host memory is full: what it reported, and what becomes of
// what further hosts send.
std::string beyondMemory(const std::string& what, const std::string& done)
{
    return "collab-node: " + what + " from " + std::to_string(OncePerHost::maxHosts) +
           " hosts have been reported; those from further hosts are " + done + " without a report\n";
}

}

void ServantReports::droppedValue(const std::string& host, int senderId)
{
    // One lookup decides the line: First reports this host, BeyondMemory reports that the memory
    // is full, and any other answer stays silent.
    const auto seen = _droppedValues.see(host);
    if(seen == OncePerHost::Seen::First)
    {
        _sink("collab-node: dropped a value from " + printable(host) + " that claims sender " +
              std::to_string(senderId) + ", which local.cfg does not give to that host or its certificate" +
              "; later ones from that host are dropped without a report\n");
    }
    else if(seen == OncePerHost::Seen::BeyondMemory)
    {
        _sink(beyondMemory("dropped values", "dropped"));
    }
}

void ServantReports::refusedAnnouncement(Refusal kind, const std::string& host, const std::string& what,
                                         const std::string& detail)
{
    // Starts at the silent answer, so a kind that no case handles would print nothing.
    auto seen = OncePerHost::Seen::Before;
    switch(kind)
    {
    case Refusal::Proxy:
        // Each per-host kind has its own memory, so a host already reported for its proxy still
        // gets a line when the rules refuse it.
        seen = _refusedProxies.see(host);
        break;
    case Refusal::Rules:
        seen = _refusedByRules.see(host);
        break;
    case Refusal::HostFull:
        seen = _hostsFull.see(host);
        break;
    case Refusal::AllFull:
        // The exchange reads and sets the flag in one step, so of several threads that arrive
        // together only one sees false and reports. The host plays no part in it.
        seen = _allFullReported.exchange(true) ? OncePerHost::Seen::Before : OncePerHost::Seen::First;
        break;
    }
    if(seen == OncePerHost::Seen::BeyondMemory)
    {
        _sink(beyondMemory("refused announcements", "refused"));
    }
    if(seen == OncePerHost::Seen::First)
    {
        // The ending for AllFull leaves out "from that host", since its single flag silences later
        // refusals from every host.
        _sink("collab-node: " + what + " from " + printable(host) + (detail.empty() ? "" : " (" + detail + ")") +
              (kind == Refusal::AllFull ? "; later ones are refused without a report\n"
                                        : "; later ones from that host are refused without a report\n"));
    }
}

}
