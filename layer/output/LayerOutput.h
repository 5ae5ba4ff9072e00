// Where a layer's lines go: the node's standard streams, or an application's log sink.

#pragma once

#include <Ice/Logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace collab
{

// What a layer prints and reports, for the parts that print and report: the node writes it to
// standard output and standard error (StandardStreams), an application's layer hands it to its
// log sink (LogSinkOutput). The layer owns one and hands it, or its sinks, to those that need it.
class LayerOutput
{
public:
    using Sink = std::function<void(const std::string&)>;
    // Whether one of Ice's warnings tells what the layer has reported itself already.
    using ReportedAlready = std::function<bool(const std::string&)>;

    LayerOutput() = default;
    LayerOutput(const LayerOutput&) = delete;
    LayerOutput& operator=(const LayerOutput&) = delete;
    virtual ~LayerOutput() = default;

    // One finished line of standard output (its line end included), after every line given
    // before it; may wait while the stream is full.
    virtual void write(const std::string& line) = 0;
    // One finished line of standard output, written in its turn without its caller waiting.
    virtual void queue(std::string line) = 0;
    // One finished report line ("collab-node: ...", its line end included); returns at once.
    virtual void report(const std::string& line) = 0;
    // A report that a start failed, which stops the node: reported as an error where reports
    // carry a priority (the journal), as report does elsewhere.
    virtual void reportFailure(const std::string& line) { report(line); }
    // report as a sink, for the parts that take one; valid as long as this object.
    Sink reports()
    {
        return [this](const std::string& line) { report(line); };
    }

    // The logger for the layer's communicator, which logs where the reports go, but for the
    // warnings that the layer has reported already.
    virtual std::shared_ptr<Ice::Logger> iceLogger(ReportedAlready reportedAlready) = 0;

    // Waits, at most `most`, until every report given has gone out; returns whether it has.
    virtual bool drainReports(std::chrono::milliseconds /*most*/) { return true; }
    // Called once Ice has redirected standard error to a file (Ice.StdErr).
    virtual void standardErrorMoved() {}
    // The id of the layer, once its start has read it.
    virtual void identify(int /*layerId*/) {}
    // Whether the calling thread is one that this output runs the application's code on.
    virtual bool onOwnThread() const { return false; }
    // Called once the layer has stopped: what was given is passed on, within a bound, and
    // nothing after it.
    virtual void finish() {}
    // Passes nothing on from now on, and waits for the application's code that runs already,
    // unless called from it.
    virtual void close() {}
};

}
