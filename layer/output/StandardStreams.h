// The node's standard output and standard error, owned by the layer.

#pragma once

#include "LayerOutput.h"
#include "OrderedOutput.h"
#include "ReportQueue.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace collab
{

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no
// descriptor the process opens later (a pipe or socket inside Ice) takes their place: what the
// process then writes to its closed standard output would go into Ice's pipe and block.
void guardStandardDescriptors();

// guardStandardDescriptors, and ignores SIGPIPE, so that a reader of standard output going away
// costs that output only, not the node.
void prepareStandardStreams();

// The node's standard output and standard error, for the parts that print and report, and
// Ice's logger that writes to standard error in Ice's own format (see FloodLogger).
class StandardStreams : public LayerOutput
{
public:
    StandardStreams();

    // Writes one finished line (its line end included) to standard output with write(2), after
    // every line given before it and waiting while the stream is full, so lines from concurrent
    // dispatches never interleave. A line the stream refuses is lost alone; see LineOutput.
    void write(const std::string& line) override;

    // Gives one finished line to standard output, to be written in its turn as write does, and
    // returns without waiting for the stream; see OrderedOutput::queue.
    void queue(std::string line) override;

    // Queues one finished line for standard error, where the node reports its own trouble, and
    // returns at once: a report never waits for standard output, nor for a standard error that
    // nobody reads. See ReportQueue. When standard error is the journal, each of its lines
    // starts with its priority (see JournalPriority).
    void report(const std::string& line) override;
    void reportFailure(const std::string& line) override;

    std::shared_ptr<Ice::Logger> iceLogger(ReportedAlready reportedAlready) override;

    // Looks again whether standard error is the journal, once Ice has redirected it to a file.
    void standardErrorMoved() override;

    // Waits, at most `most`, until every report given has been written; returns whether it was.
    bool drainReports(std::chrono::milliseconds most) override;
    // Waits, at most `most`, until every line given to standard output has been written.
    bool drainOutput(std::chrono::milliseconds most);

private:
    // Whether standard error is the journal: as it was when the streams were made, until Ice
    // redirects it (Ice.StdErr).
    std::atomic<bool> _journal;
    ReportQueue _errors;
    OrderedOutput _output;
};

// Standard streams for a layer that an application makes, shared by its starts. Once the last
// holder lets go, they are freed when every line given to them is written within 2 s (reports
// first, then standard output); otherwise they are left to the process's end, as their writer
// threads may wait in write(2) for ever.
std::shared_ptr<StandardStreams> makeStandardStreams();

}
