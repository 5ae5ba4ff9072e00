// Standard error's report lines, which never make their callers wait.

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

// Report lines for one descriptor, in order. A line is written at once by its caller when
// nothing is queued and poll(2) says the descriptor takes it without waiting; otherwise it is
// queued for a thread of its own, which may wait. The queue is bounded: When the queue holds maxBytes, further lines
// are dropped and counted, and a line saying how many goes out, in its place, once there is room again.
class ReportQueue
{
public:
    // What the queue does to the lines it makes itself (how many were dropped or refused) before
    // writing them, as its caller does to the lines it pushes; none: they go out as made.
    using Mark = std::function<std::string(const std::string&)>;

    ReportQueue(int fd, std::string streamName, std::size_t maxBytes, Mark mark = nullptr);
    ~ReportQueue();
    ReportQueue(const ReportQueue&) = delete;
    ReportQueue& operator=(const ReportQueue&) = delete;

    void push(std::string line);
    // Waits, at most `most`, until every queued line has been written; returns whether it was.
    bool drain(std::chrono::milliseconds most);

private:
    void run();
    // Queues the line that says how many lines were dropped, if any were; the lock is held.
    void queueDroppedNote();
    void queue(std::string line);
    // Queues a line the queue made itself, marked.
    void queueOwn(std::string line);
    bool takesLineNow(std::size_t size) const;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> lines;
    std::size_t queuedBytes = 0;
    std::uint64_t dropped = 0;
    bool writing = false;
    bool stopping = false;
    const std::size_t maxBytes;
    const int fd;
    const std::string streamName;
    const Mark mark;
    LineOutput output;
    std::thread writer;
};

}
