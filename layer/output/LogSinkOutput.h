// An application's layer's lines as records of its log sink.

#pragma once

#include "LayerOutput.h"
#include "collab/Log.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace collab
{

class LogDelivery;

// What a layer prints and reports, as records for the application's log sink: the walk's lines
// as Info, the reports as Warning (without the node's "collab-node: " prefix), Ice's messages as
// its logger's severity says, each on one line (see iceMessageText); those below `least` are
// dropped. The records are handed to the sink by a thread of their own, one call at a time and
// never under a lock of the layer's, so that the sink may call the layer. They are queued
// without their makers waiting, bounded: records that find the queue full are counted and said
// in one Warning once there is room. Without a sink everything is dropped and no thread runs.
class LogSinkOutput : public LayerOutput
{
public:
    LogSinkOutput(LogSink sink, Severity least, int layerId);
    ~LogSinkOutput() override;

    void write(const std::string& line) override;
    void queue(std::string line) override;
    void report(const std::string& line) override;
    std::shared_ptr<Ice::Logger> iceLogger(ReportedAlready reportedAlready) override;

    void identify(int layerId) override;
    bool onOwnThread() const override;
    // Hands the sink what is queued, for 2 s at most, then closes.
    void finish() override;
    void close() override;

private:
    const std::shared_ptr<LogDelivery> _delivery; // null without a sink
    std::thread _thread;                          // hands the records to the sink
    std::thread::id _threadId;                    // its id, kept while it is joined
    std::mutex _joinMutex;
};

// One of Ice's messages on one line: its lines without their indent and without a leading
// source position ("src/Ice/ConnectionI.cpp:1234: "), joined by " | "; empty lines dropped.
std::string iceMessageText(const std::string& message);

}
