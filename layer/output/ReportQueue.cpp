// Standard error's report lines, which never make their callers wait.

#include "ReportQueue.h"

#include <climits>
#include <poll.h>

namespace collab
{

// Puts finished lines on one descriptor in the order given, either straight from push or through
// the deque that run empties on the writer thread. One mutex guards the deque, its byte count, the
// dropped count and both flags; run lets go of it while it writes. The condition variable wakes
// the writer for new lines and drain for finished ones. The thread is the last member, so it
// starts when the others are ready.
ReportQueue::ReportQueue(int fd, std::string streamName, std::size_t maxBytes, Mark mark)
    : maxBytes(maxBytes), fd(fd), streamName(streamName), mark(std::move(mark)), output(fd, std::move(streamName)),
      writer([this] { run(); })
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

void ReportQueue::push(std::string line)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The write happens under the lock, so no other caller's line can overtake it. While
        // dropped lines are still untold, a new line queues behind their note.
        if(lines.empty() && !writing && dropped == 0 && takesLineNow(line.size()))
        {
            std::string report = output.write(line);
            if(report.empty())
            {
                return;
            }
            queueOwn(std::move(report));
        }
        else if(queuedBytes + line.size() > maxBytes)
        {
            // With maxBytes 100 and 90 bytes queued, a line of 20 is dropped; once 50 are left,
            // the next line of 20 fits and follows the note.
            ++dropped;
            return;
        }
        else
        {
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
    // An error or hang-up counts as taking the line, since write(2) then fails at once instead of
    // waiting.
    return size <= PIPE_BUF && poll(&entry, 1, 0) == 1 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

void ReportQueue::queue(std::string line)
{
    queuedBytes += line.size();
    lines.push_back(std::move(line));
}

void ReportQueue::queueOwn(std::string line)
{
    // Lines made here skip the maxBytes check, so the queue can go past its bound by their size.
    queue(mark ? mark(line) : std::move(line));
}

void ReportQueue::queueDroppedNote()
{
    if(dropped > 0)
    {
        std::string note =
            "collab-node: " + streamName + " was not taking lines; " + linesText(dropped) + " of reports dropped\n";
        queueOwn(std::move(note));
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
            // The lock has been held since the last line was finished, so drain cannot see an
            // empty queue before this note is in it.
            queueDroppedNote();
        }
        changed.wait(lock, [this] { return stopping || !lines.empty(); });
        // Waking with nothing queued means stopping; lines still queued at that point are written
        // first.
        if(lines.empty())
        {
            return;
        }
        std::string line = std::move(lines.front());
        lines.pop_front();
        queuedBytes -= line.size();
        // The line is now in neither the deque nor the stream: the flag keeps push from writing
        // ahead of it and drain from returning true too early.
        writing = true;
        lock.unlock();
        std::string report = output.write(line);
        lock.lock();
        if(!report.empty())
        {
            queueOwn(std::move(report));
        }
        writing = false;
        changed.notify_all();
    }
}

}
