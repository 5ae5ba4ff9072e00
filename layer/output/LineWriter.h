#pragma once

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

// Whole lines to one file descriptor. Each line goes out with write(2), retried on EINTR. A
// stream that takes part of a line and then refuses keeps the rest: the next line first
// finishes it, so the stream only ever holds whole lines, and a line that cannot be finished
// is followed by nothing. A line of which the stream takes nothing (EAGAIN, ENOSPC, EPIPE,
// ...) is lost and counted, and later lines are tried again. When a line goes out whole after
// lost ones, write returns the report of that episode, with the count, for the caller to pass on.
class LineOutput
{
public:
    LineOutput(int fd, std::string streamName);

    // Returns the report line of a loss episode that this line ended, or an empty string.
    std::string write(const std::string& line);
    std::uint64_t linesLost() const;

private:
    // Writes from data on until done or refused; returns 0 or the errno of the refusal.
    int put(const std::string& data, std::size_t& written);

    const int fd;
    const std::string streamName;
    mutable std::mutex mutex;
    std::string unfinished;
    std::uint64_t lostInEpisode = 0;
    std::uint64_t lostTotal = 0;
    int episodeError = 0;
};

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
    // Lets the writer thread run on its own: the output is then never destroyed.
    void detach();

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

// Report lines for one descriptor, in order. A line is written at once by its caller when
// nothing is queued and poll(2) says the descriptor takes it without waiting; otherwise it is
// queued for a thread of its own, which may wait. The queue is bounded: When the queue holds maxBytes, further lines
// are dropped and counted, and a line saying how many goes out, in its place, once there is room again.
class ReportQueue
{
public:
    ReportQueue(int fd, std::string streamName, std::size_t maxBytes);
    ~ReportQueue();
    ReportQueue(const ReportQueue&) = delete;
    ReportQueue& operator=(const ReportQueue&) = delete;

    void push(std::string line);
    // Waits, at most `most`, until every queued line has been written; returns whether it was.
    bool drain(std::chrono::milliseconds most);
    // Lets the writer thread run on its own: the queue is then never destroyed.
    void detach();

private:
    void run();
    // Queues the line that says how many lines were dropped, if any were; the lock is held.
    void queueDroppedNote();
    void queue(std::string line);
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
    LineOutput output;
    std::thread writer;
};

}
