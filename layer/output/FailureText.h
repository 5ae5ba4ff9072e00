// Failures in words, for the layer's reports and start-failure lines.

#pragma once

#include <exception>
#include <string>

namespace collab
{

// A short description of a failure: the name of Ice's exception (with the reason of a refused
// TLS handshake), the text of any other.
std::string describeFailure(std::exception_ptr failure);

// Ice's full text for an exception on one line, without its source position.
std::string oneLine(const std::exception& ex);

// The text with its line breaks made spaces.
std::string joinedLines(std::string text);

}
