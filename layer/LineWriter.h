#pragma once

#include <string>

namespace collab
{

// Writes one finished line (its line end included) to standard output in a single write,
// then flushes, so lines from concurrent dispatches never interleave.
void writeLine(const std::string& line);

// The same for standard error, where the node reports its own trouble.
void reportLine(const std::string& line);

}
