// The one line that says why a start failed and what to do about it.

#pragma once

#include <exception>
#include <string>
#include <vector>

namespace collab
{

class CollabLayer;

// One line for standard error that says why start-up failed and what to do about it; the
// settings files are those of ICE_CONFIG and commandLineFiles those of --Ice.Config.
std::string startupFailureMessage(const CollabLayer& layer, std::exception_ptr failure, const std::string& directory,
                                  const std::vector<std::string>& commandLineFiles);

}
