// Whole lines to one descriptor, with lines that are refused counted and reported.

#include "LineOutput.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace collab
{

namespace
{

// put also returns 0 when write(2) took 0 bytes without an error; strerror(0) would name no
// failure there.
std::string errorText(int error)
{
    return error == 0 ? std::string("nothing written") : std::string(std::strerror(error));
}

}

std::string linesText(std::uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " line" : " lines");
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
        std::lock_guard<std::mutex> lock(mutex);
        int error = 0;
        std::size_t written = 0;
        if(!unfinished.empty())
        {
            error = put(unfinished, written);
            // Removes just what went out, so that a further attempt goes on at the right byte: of
            // 6 kept bytes with 2 taken, 4 remain.
            unfinished.erase(0, written);
        }
        if(unfinished.empty())
        {
            error = put(line, written);
            if(written > 0 && written < line.size())
            {
                // The line now counts as taken, not lost: with 4 of 10 bytes out, the next call
                // sends the other 6 before its own line.
                unfinished = line.substr(written);
            }
        }
        else
        {
            // written counted bytes of the older line here; at 0 it makes the new line, of which
            // nothing was tried, count as lost.
            written = 0;
        }

        if(written == 0 && !line.empty())
        {
            if(lostInEpisode == 0)
            {
                // The report names the refusal that began the episode, whatever errors follow it.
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
    // Unlike lostInEpisode, this count is not reset when an episode is reported.
    return lostTotal;
}

}
