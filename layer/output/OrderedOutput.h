// Standard output's lines in the order given, written by their callers or by a thread of its own.

#pragma once

#include "LineOutput.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace collab
{

// The lines of one descriptor, written in the order they are given, each through LineOutput. A
// caller of write writes its line itself once every line given before it is out, waiting while
// the stream is full. A line given to queue is written in its turn by a thread of its own, so its
// caller does not wait for the stream; the queued lines are bounded: while they hold maxBytes,
// queue waits for room, so that no line is lost for the queue's sake and the order holds.
class OrderedOutput
{
public:
    using ReportSink = std::function<void(const std::string&)>;

    // reports receives LineOutput's report of a loss episode that a queued line ended.
    OrderedOutput(int fd, std::string streamName, std::size_t maxBytes, ReportSink reports);
    ~OrderedOutput();
    OrderedOutput(const OrderedOutput&) = delete;
    OrderedOutput& operator=(const OrderedOutput&) = delete;

    // Returns the report line of a loss episode that this line ended, or an empty string.
    std::string write(const std::string& line);
    void queue(std::string line);
    // Waits, at most `most`, until every line given has been written; returns whether it was.
    bool drain(std::chrono::milliseconds most);

private:
    void run();

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::uint64_t, std::string>> queued; // each line with its turn
    std::size_t queuedBytes = 0;
    std::uint64_t given = 0;   // turns handed out
    std::uint64_t written = 0; // turns done
    bool stopping = false;
    const std::size_t maxBytes;
    const ReportSink reports;
    LineOutput output;
    std::thread writer;
};

}
