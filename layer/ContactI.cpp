#include "ContactI.h"

#include "AnnouncedProxy.h"
#include "CollabLayer.h"
#include "LineWriter.h"
#include "OncePerHost.h"

#include <sstream>

namespace collab
{

namespace
{

template <typename Value> void printReceived(const char* kind, const Value& value, int senderId)
{
    std::ostringstream line;
    line << "Received " << kind << " " << value << " from " << senderId << "\n";
    writeLine(line.str());
}

}

void ContactI::receiveMatrix(mirvek::net::Matrix, int, int, const Ice::Current&) {}

void ContactI::receiveDouble(double value, int, int senderId, const Ice::Current&)
{
    printReceived("double", value, senderId);
}

void ContactI::receiveInt(int value, int, int senderId, const Ice::Current&)
{
    printReceived("int", value, senderId);
}

void ContactI::receiveString(std::string value, int, int senderId, const Ice::Current&)
{
    printReceived("string", value, senderId);
}

void ContactI::announce(mirvek::net::ContactPrxPtr contact, const Ice::Current& current)
{
    // A null proxy would be an entry that every later send fails at.
    if(!contact)
    {
        return;
    }
    const std::string refusal = refusalOf(contact);
    if(!refusal.empty())
    {
        static OncePerHost reported;
        const std::string host = callerHost(current);
        if(reported.first(host))
        {
            reportLine("collab-node: refused the announcement of a proxy with " + refusal + " from " + printable(host) +
                       "; later ones from that host are refused without a report\n");
        }
        throw Ice::UnknownException(__FILE__, __LINE__, "announced proxy refused: " + refusal);
    }
    CollabLayer::instance().contacts.append(contact);
}

}
