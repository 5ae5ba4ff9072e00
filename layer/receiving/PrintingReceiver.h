#pragma once

#include "collab/Receiver.h"

namespace collab
{

class GroupPolicy;
class LayerOutput;

// The node's receiver: each double, int and string becomes one line on standard output,
// "Received KIND VALUE from SENDER", and is counted as printed; in a closed group a string's
// control characters are escaped, so that a member's text cannot end the line and start one in
// another member's name. Matrices and contact trouble print nothing here: the contact list
// reports trouble on standard error itself.
class PrintingReceiver : public Receiver
{
public:
    PrintingReceiver(LayerOutput& streams, GroupPolicy& policy);

    void receiveDouble(double value, int tag, int senderId) override;
    void receiveInt(int value, int tag, int senderId) override;
    void receiveString(const std::string& value, int tag, int senderId) override;

private:
    template <typename Value> void print(const char* kind, const Value& value, int senderId);

    LayerOutput& _streams;
    GroupPolicy& _policy;
};

}
