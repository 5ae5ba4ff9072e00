// Ice's logger for the node, which keeps floods of one kind of message short.

#pragma once

#include <Ice/Ice.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace collab
{

class FloodGate;

// Ice's logger for the node: writes each warning and error as one line that starts as the node's
// reports do ("collab-node: Ice warning: ...", "collab-node: Ice error: ..."), its lines joined and
// the source files of Ice's build it names left out; traces in Ice's own format ("-- DATE
// CATEGORY: ..." with later lines indented by three spaces), and prints as they are. It writes
// to standard error, but lets only a few warnings and errors of one kind through per
// window; the rest of the window is counted and said in one line when the window ends. A
// warning's kind is its severity and the start of its first line up to the first colon
// ("dispatch exception"). Traces and prints, which an operator turns on for diagnosis, pass
// unlimited. Warnings that the node has reported in its own words already (see ReportedAlready)
// are left out.
class FloodLogger : public Ice::Logger
{
public:
    using Sink = std::function<void(const std::string&)>;

    struct Limits
    {
        int perWindow = 5;
        std::chrono::milliseconds window{1000};
        // Kinds tracked at once; further kinds share one count, so that messages that vary
        // cannot make room for themselves.
        std::size_t kinds = 32;
    };

    // Whether a warning tells what the node has reported itself already.
    using ReportedAlready = std::function<bool(const std::string&)>;

    FloodLogger(Sink sink, Limits limits, ReportedAlready reportedAlready = nullptr);

    void print(const std::string& message) override;
    void trace(const std::string& category, const std::string& message) override;
    void warning(const std::string& message) override;
    void error(const std::string& message) override;
    std::string getPrefix() override;
    std::shared_ptr<Ice::Logger> cloneWithPrefix(const std::string& prefix) override;

private:
    FloodLogger(std::shared_ptr<FloodGate> gate, std::string prefix);

    std::shared_ptr<FloodGate> gate;
    const std::string prefix;
};

}
