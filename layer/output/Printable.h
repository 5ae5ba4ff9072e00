// Text that a peer chose, made safe for the node's report lines.

#pragma once

#include <string>

namespace collab
{

// Control characters in a text that a peer chose, written as \xHH, so that it cannot forge or
// break the node's report lines.
std::string printable(const std::string& text);

}
