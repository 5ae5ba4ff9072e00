// The refusal of a value too large for a message, before any contact's call starts.

#pragma once

#include "CollabLayer.h"

#include <cstddef>
#include <string>

namespace collab
{

// What a value is, for the message that refuses it: "a string of 5 bytes".
struct ValueSize
{
    const char* kind;
    std::size_t count;
    const char* unit;
};

// Throws LayerError (ErrorKind::TooLarge, subject Ice.MessageSizeMax) when a call of
// `operation` with parameters of `paramsBytes` would make a request to any of the layer's
// contacts larger than the layer's Ice.MessageSizeMax.
void requireWithinMessageSizeMax(const CollabLayer& layer, const std::string& operation, std::size_t paramsBytes,
                                 const ValueSize& value);

}
