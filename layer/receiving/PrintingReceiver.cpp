/*
 * Formats each received double, int or string as one line, writes it in a single call and counts
 * it with the policy; the overrides share one template.
 */
#include "PrintingReceiver.h"

#include "GroupPolicy.h"
#include "LayerOutput.h"
#include "Printable.h"

#include <sstream>

namespace collab
{

PrintingReceiver::PrintingReceiver(LayerOutput& streams, GroupPolicy& policy) : _streams(streams), _policy(policy) {}

template <typename Value> void PrintingReceiver::print(const char* kind, const Value& value, int senderId)
{
    std::ostringstream line;
    line << "Received " << kind << " " << value << " from " << senderId << "\n";
    _streams.write(line.str());
    // Counted after the write, so a write that throws leaves the count as it was.
    _policy.countPrinted();
}

void PrintingReceiver::receiveDouble(double value, int, int senderId)
{
    print("double", value, senderId);
}

void PrintingReceiver::receiveInt(int value, int, int senderId)
{
    print("int", value, senderId);
}

void PrintingReceiver::receiveString(const std::string& value, int, int senderId)
{
    if(_policy.settings().closedGroup)
    {
        print("string", printable(value), senderId);
        return;
    }
    print("string", value, senderId);
}

}
