#pragma once

#include <ICELayer.h>

namespace collab
{

// The node's Contact object: prints what other nodes send and adds announced nodes to the
// contact list of the process's layer.
class ContactI : public mirvek::net::Contact
{
public:
    void receiveMatrix(mirvek::net::Matrix matrix, int tag, int senderId, const Ice::Current&) override;
    void receiveDouble(double value, int tag, int senderId, const Ice::Current&) override;
    void receiveInt(int value, int tag, int senderId, const Ice::Current&) override;
    void receiveString(std::string value, int tag, int senderId, const Ice::Current&) override;
    void announce(mirvek::net::ContactPrxPtr contact, const Ice::Current&) override;
};

}
