#pragma once

#include "Export.h"

#include <cstdint>
#include <string>
#include <vector>

namespace collab
{

// A matrix as the group carries it: a sequence of doubles.
using Matrix = std::vector<double>;

// What a layer hands its application: each value other members send, with its tag and the
// sender's id, and the trouble of its own contacts. The layer calls it on Ice's threads, several
// at once when calls arrive on several connections (those of one connection one at a time, in
// the order they were sent); it must not wait on the layer's sends for long. Every callback does
// nothing unless overridden. An exception it throws goes back to the sender as the call's failure.
class COLLAB_API Receiver
{
public:
    virtual ~Receiver();

    virtual void receiveDouble(double value, int tag, int senderId);
    virtual void receiveInt(int value, int tag, int senderId);
    virtual void receiveString(const std::string& value, int tag, int senderId);
    virtual void receiveMatrix(const Matrix& matrix, int tag, int senderId);

    // A contact stopped answering (reason: Ice's exception, or the calls it left unanswered);
    // its values are passed over in its back-off and it is tried again.
    virtual void contactInTrouble(const std::string& contact, const std::string& reason);
    // The contact answers again, after passedOver values were passed over.
    virtual void contactAnswersAgain(const std::string& contact, std::uint64_t passedOver);
};

}
