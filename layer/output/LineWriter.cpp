/*
 * Sends finished lines to standard output in the order they were given, and report lines to
 * standard error through a bounded queue. Printed lines take a number in OrderedOutput, and either
 * their caller or its thread writes them when that number comes up. Reports go out directly while
 * standard error can take them, and otherwise through ReportQueue's thread. Both end in
 * LineOutput, which counts refused lines; its note about lost output lines joins the reports.
 * prepareStandardStreams belongs before any other descriptor is opened.
 */
#include "LineWriter.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace collab
{

namespace
{

std::string linesText(std::uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " line" : " lines");
}

std::string errorText(int error)
{
    return error == 0 ? std::string("nothing written") : std::string(std::strerror(error));
}

// Report lines are short; a megabyte holds thousands of them and bounds what a standard error
// that nobody reads can cost.
constexpr std::size_t reportQueueBytes = 1 << 20;

// The start-up walk prints two or three lines of some 40 bytes per peer: a megabyte holds those
// of about 10,000 peers, past which the walk waits for a standard output that nobody reads.
constexpr std::size_t outputQueueBytes = 1 << 20;

ReportQueue& standardError()
{
    // Never destroyed: its thread may still be waiting in write(2) when the process exits.
    static ReportQueue* queue = []
    {
        auto* created = new ReportQueue(STDERR_FILENO, "standard error", reportQueueBytes);
        created->detach();
        // Detached, the thread is not joined at exit, so queued reports get up to two seconds
        // here; a standard error that nobody reads holds the exit up no longer.
        std::atexit([] { standardError().drain(std::chrono::seconds(2)); });
        return created;
    }();
    return *queue;
}

OrderedOutput& standardOutput()
{
    // Never destroyed either: Ice's threads may still print while the process exits.
    static OrderedOutput* output = []
    {
        auto* created = new OrderedOutput(STDOUT_FILENO, "standard output", outputQueueBytes, reportLine);
        created->detach();
        return created;
    }();
    return *output;
}

}

// Fills closed descriptors 0 to 2, since open(2) and socket(2) hand out the lowest free number: a
// file or connection opened later could become descriptor 1 and receive the printed lines.
void prepareStandardStreams()
{
    for(int fd = 0; fd <= 2; ++fd)
    {
        if(fcntl(fd, F_GETFD) == -1 && errno == EBADF)
        {
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if(opened >= 0 && opened != fd)
            {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
    // With the signal ignored, writing to a pipe without a reader fails with EPIPE, which
    // LineOutput counts, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void writeLine(const std::string& line)
{
    const std::string report = standardOutput().write(line);
    if(!report.empty())
    {
        reportLine(report);
    }
}

void queueLine(std::string line)
{
    standardOutput().queue(std::move(line));
}

void reportLine(const std::string& line)
{
    standardError().push(line);
}

// The thread enters run while the constructor is still at work, so the members that run uses must
// be declared before writer; declaration order decides, not this list.
OrderedOutput::OrderedOutput(int fd, std::string streamName, std::size_t maxBytes, ReportSink reports)
    : maxBytes(maxBytes), reports(std::move(reports)), output(fd, std::move(streamName)), writer([this] { run(); })
{
}

OrderedOutput::~OrderedOutput()
{
    if(writer.joinable())
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        writer.join();
    }
}

// Afterwards the destructor finds nothing to join and would leave the thread on freed members, so
// a detached object must outlive the thread.
void OrderedOutput::detach()
{
    writer.detach();
}

std::string OrderedOutput::write(const std::string& line)
{
    std::unique_lock<std::mutex> lock(mutex);
    const std::uint64_t turn = given++;
    changed.wait(lock, [&] { return written == turn; });
    // No other line can go out meanwhile, as written still equals this turn; releasing the lock
    // lets others take turns or queue while the stream blocks.
    lock.unlock();
    std::string report = output.write(line);
    lock.lock();
    ++written;
    changed.notify_all();
    return report;
}

void OrderedOutput::queue(std::string line)
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A line larger than maxBytes is accepted once the queue is empty; otherwise it would wait
        // forever.
        changed.wait(lock, [&] { return queued.empty() || queuedBytes + line.size() <= maxBytes; });
        queuedBytes += line.size();
        // Numbered after the wait and under the same lock as the insertion, so the queue stays in
        // ascending order, which run relies on when it looks at the front alone.
        queued.emplace_back(given++, std::move(line));
    }
    changed.notify_all();
}

bool OrderedOutput::drain(std::chrono::milliseconds most)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Covers lines that callers of write are still putting out, not just queued ones; refused
    // lines count as written.
    return changed.wait_for(lock, most, [this] { return written == given; });
}

void OrderedOutput::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for(;;)
    {
        changed.wait(lock, [this] { return stopping || (!queued.empty() && queued.front().first == written); });
        // Stopping alone does not end the loop: queued lines whose turn has come still go out
        // first.
        if(queued.empty() || queued.front().first != written)
        {
            return;
        }
        std::string line = std::move(queued.front().second);
        queued.pop_front();
        queuedBytes -= line.size();
        lock.unlock();
        const std::string report = output.write(line);
        if(!report.empty())
        {
            reports(report);
        }
        lock.lock();
        ++written;
        changed.notify_all();
    }
}

LineOutput::LineOutput(int fd, std::string streamName) : fd(fd), streamName(std::move(streamName)) {}

int LineOutput::put(const std::string& data, std::size_t& written)
{
    written = 0;
    while(written < data.size())
    {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if(n > 0)
        {
            written += static_cast<std::size_t>(n);
        }
        else if(n < 0 && errno == EINTR)
        {
            continue;
        }
        else
        {
            return n < 0 ? errno : 0;
        }
    }
    return 0;
}

std::string LineOutput::write(const std::string& line)
{
    std::string report;
    {
        // Held across write(2), so two threads cannot mix their bytes; linesLost waits as well
        // while the stream blocks.
        std::lock_guard<std::mutex> lock(mutex);
        int error = 0;
        std::size_t written = 0;
        if(!unfinished.empty())
        {
            error = put(unfinished, written);
            unfinished.erase(0, written);
        }
        if(unfinished.empty())
        {
            error = put(line, written);
            if(written > 0 && written < line.size())
            {
                unfinished = line.substr(written);
            }
        }
        else
        {
            written = 0;
        }

        // An empty line also leaves written at 0, but nothing of it was refused.
        if(written == 0 && !line.empty())
        {
            if(lostInEpisode == 0)
            {
                episodeError = error;
            }
            ++lostInEpisode;
            ++lostTotal;
        }
        else if(unfinished.empty() && lostInEpisode > 0)
        {
            report = "collab-node: " + streamName + " refused " + linesText(lostInEpisode) + " (" +
                     errorText(episodeError) + "); it takes lines again\n";
            lostInEpisode = 0;
        }
    }
    return report;
}

std::uint64_t LineOutput::linesLost() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lostTotal;
}

// The member copies streamName before output takes the parameter by move, which needs it declared
// ahead of output.
ReportQueue::ReportQueue(int fd, std::string streamName, std::size_t maxBytes)
    : maxBytes(maxBytes), fd(fd), streamName(streamName), output(fd, std::move(streamName)), writer([this] { run(); })
{
}

ReportQueue::~ReportQueue()
{
    if(writer.joinable())
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        writer.join();
    }
}

void ReportQueue::detach()
{
    writer.detach();
}

void ReportQueue::push(std::string line)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Writing directly must not overtake anything: neither queued lines, nor the one the
        // thread has in hand, nor a pending note of dropped lines.
        if(lines.empty() && !writing && dropped == 0 && takesLineNow(line.size()))
        {
            std::string report = output.write(line);
            if(report.empty())
            {
                return;
            }
            queue(std::move(report));
        }
        else if(queuedBytes + line.size() > maxBytes)
        {
            // With 1048500 bytes queued, a line of 100 would pass the 1048576 allowed and is
            // dropped.
            ++dropped;
            return;
        }
        else
        {
            // The note goes ahead of the line, to mark where the gap was.
            queueDroppedNote();
            queue(std::move(line));
        }
    }
    changed.notify_all();
}

bool ReportQueue::takesLineNow(std::size_t size) const
{
    // A pipe that poll(2) calls writable takes PIPE_BUF bytes at once; a full one, or a
    // terminal that is stopped, is left to the writer thread.
    pollfd entry{fd, POLLOUT, 0};
    // Error and hang-up count as ready too, since write(2) then fails at once instead of blocking.
    return size <= PIPE_BUF && poll(&entry, 1, 0) == 1 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

void ReportQueue::queue(std::string line)
{
    queuedBytes += line.size();
    lines.push_back(std::move(line));
}

void ReportQueue::queueDroppedNote()
{
    if(dropped > 0)
    {
        std::string note =
            "collab-node: " + streamName + " was not taking lines; " + linesText(dropped) + " of reports dropped\n";
        queue(std::move(note));
        dropped = 0;
    }
}

bool ReportQueue::drain(std::chrono::milliseconds most)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, most, [this] { return lines.empty() && !writing; });
}

void ReportQueue::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for(;;)
    {
        if(lines.empty())
        {
            // Tells of drops even if no further report comes. The lock is held since the last line
            // was finished, so drain cannot see an empty queue before the note is in it.
            queueDroppedNote();
        }
        changed.wait(lock, [this] { return stopping || !lines.empty(); });
        if(lines.empty())
        {
            return;
        }
        std::string line = std::move(lines.front());
        lines.pop_front();
        queuedBytes -= line.size();
        // The line has left the queue but is not out yet; this flag keeps push from overtaking it
        // and drain from returning early.
        writing = true;
        lock.unlock();
        std::string report = output.write(line);
        lock.lock();
        if(!report.empty())
        {
            // Queued without a check against maxBytes, and before writing is cleared, so drain
            // waits for it too.
            queue(std::move(report));
        }
        writing = false;
        changed.notify_all();
    }
}

}
