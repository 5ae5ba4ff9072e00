// The refusal of a value too large for a message, before any contact's call starts.

#include "SendLimit.h"

#include "MessageSize.h"
#include "collab/Errors.h"

namespace collab
{

void requireWithinMessageSizeMax(const CollabLayer& layer, const std::string& operation, std::size_t paramsBytes,
                                 const ValueSize& value)
{
    const std::size_t limit = layer.messageSizeMax;
    // One figure, that of the largest request, decides for all contacts, so the value is accepted
    // or refused for the group as a whole.
    const std::size_t bytes = largestRequestBytes(layer.contacts, operation, paramsBytes, limit);
    // A message of exactly the limit still passes.
    if(bytes <= limit)
    {
        return;
    }
    // The KB figure is a whole-number division: 1048576 bytes reads as 1024 KB, and 1500 bytes as
    // 1 KB.
    throw LayerError(ErrorKind::TooLarge,
                     std::string(value.kind) + " of " + std::to_string(value.count) + " " + value.unit +
                         " makes a message of " + std::to_string(bytes) + " bytes, beyond the " +
                         std::to_string(limit) + " bytes (" + std::to_string(limit / 1024) +
                         " KB) of Ice.MessageSizeMax: it was sent to nobody; send it in parts, or raise "
                         "Ice.MessageSizeMax (in KB) on every member",
                     "Ice.MessageSizeMax");
}

}
