// Standard output's lines in the order given, written by their callers or by a thread of its own.

#include "OrderedOutput.h"

namespace collab
{

// The writer is the last member, so run starts only when all that it uses has been built.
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

std::string OrderedOutput::write(const std::string& line)
{
    std::unique_lock<std::mutex> lock(mutex);
    // With given at 5 and written at 3, this line takes turn 5 and waits until 3 and 4 are done.
    // Only the holder of the current turn writes, so the mutex can be released meanwhile.
    const std::uint64_t turn = given++;
    changed.wait(lock, [&] { return written == turn; });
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
        // An empty queue takes even a line longer than maxBytes, which would otherwise wait
        // forever.
        changed.wait(lock, [&] { return queued.empty() || queuedBytes + line.size() <= maxBytes; });
        queuedBytes += line.size();
        queued.emplace_back(given++, std::move(line));
    }
    changed.notify_all();
}

bool OrderedOutput::drain(std::chrono::milliseconds most)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, most, [this] { return written == given; });
}

void OrderedOutput::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for(;;)
    {
        changed.wait(lock, [this] { return stopping || (!queued.empty() && queued.front().first == written); });
        // Stopping ends the loop only when no queued line has its turn, so lines that are ready
        // still go out first.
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
            // Called without the mutex and before the turn counts as done, so drain also waits for
            // the report.
            reports(report);
        }
        lock.lock();
        ++written;
        changed.notify_all();
    }
}

}
