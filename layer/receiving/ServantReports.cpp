// The servant's reports of what it dropped or refused, once per host.

#include "ServantReports.h"
#include "Printable.h"

#include "ContactList.h"

namespace collab
{

ServantReports::ServantReports(Sink sink) : _sink(std::move(sink)) {}

void ServantReports::droppedValue(const std::string& host, int senderId)
{
    if(_droppedValues.first(host))
    {
        _sink("collab-node: dropped a value from " + printable(host) + " that claims sender " +
              std::to_string(senderId) + ", which local.cfg does not give to that host or its certificate" +
              "; later ones from that host are dropped without a report\n");
    }
}

void ServantReports::refusedAnnouncement(Refusal kind, const std::string& host, const std::string& what,
                                         const std::string& detail)
{
    bool first = false;
    switch(kind)
    {
    case Refusal::Proxy:
        first = _refusedProxies.first(host);
        break;
    case Refusal::Rules:
        first = _refusedByRules.first(host);
        break;
    case Refusal::HostFull:
        first = _hostsFull.first(host);
        break;
    case Refusal::AllFull:
        first = !_allFullReported.exchange(true);
        break;
    }
    if(first)
    {
        _sink("collab-node: " + what + " from " + printable(host) + (detail.empty() ? "" : " (" + detail + ")") +
              (kind == Refusal::AllFull ? "; later ones are refused without a report\n"
                                        : "; later ones from that host are refused without a report\n"));
    }
}

}
