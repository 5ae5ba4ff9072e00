#pragma once

#include <string>

namespace collab
{

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no
// descriptor the process opens later (a pipe inside Ice) takes their place, and ignores SIGPIPE,
// so that a reader of standard output going away costs that output only, not the node.
void prepareStandardStreams();

// Writes one finished line (its line end included) to standard output with write(2), after
// every line given before it and waiting while the stream is full, so lines from concurrent
// dispatches never interleave. A line the stream refuses is lost alone; see LineOutput.
void writeLine(const std::string& line);

// Gives one finished line to standard output, to be written in its turn as writeLine does, and
// returns without waiting for the stream; see OrderedOutput::queue.
void queueLine(std::string line);

// Queues one finished line for standard error, where the node reports its own trouble, and
// returns at once: a report never waits for standard output, nor for a standard error that
// nobody reads. See ReportQueue.
void reportLine(const std::string& line);

}
