// The one line that says why a start failed and what to do about it.

#pragma once

#include <exception>
#include <string>

namespace collab
{

class CollabLayer;

// One line for standard error that says why start-up failed and what to do about it.
std::string startupFailureMessage(const CollabLayer& layer, std::exception_ptr failure, const std::string& directory);

}
