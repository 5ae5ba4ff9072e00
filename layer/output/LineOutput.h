// Whole lines to one descriptor, with lines that are refused counted and reported.

#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace collab
{

// "1 line", "2 lines": a count of lines in the node's reports.
std::string linesText(std::uint64_t count);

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

}
