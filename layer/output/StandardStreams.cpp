// The node's standard output and standard error, owned by the layer.

#include "StandardStreams.h"

#include "FloodLogger.h"
#include "JournalPriority.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace collab
{

namespace
{

// Report lines are short; a megabyte holds thousands of them and bounds what a standard error
// that nobody reads can cost.
constexpr std::size_t reportQueueBytes = 1 << 20;

// The start-up walk prints two or three lines of some 40 bytes per peer: a megabyte holds those
// of about 10,000 peers, past which the walk waits for a standard output that nobody reads.
constexpr std::size_t outputQueueBytes = 1 << 20;

}

void guardStandardDescriptors()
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
}

void prepareStandardStreams()
{
    guardStandardDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
}

StandardStreams::StandardStreams()
    : _journal(standardErrorIsJournal()),
      _errors(STDERR_FILENO, "standard error", reportQueueBytes,
              [this](const std::string& line) { return _journal ? withPriority(line, priorityOf(line)) : line; }),
      _output(STDOUT_FILENO, "standard output", outputQueueBytes, [this](const std::string& line) { report(line); })
{
}

void StandardStreams::standardErrorMoved()
{
    _journal = standardErrorIsJournal();
}

void StandardStreams::write(const std::string& line)
{
    const std::string lost = _output.write(line);
    if(!lost.empty())
    {
        report(lost);
    }
}

void StandardStreams::queue(std::string line)
{
    _output.queue(std::move(line));
}

void StandardStreams::report(const std::string& line)
{
    _errors.push(_journal ? withPriority(line, priorityOf(line)) : line);
}

void StandardStreams::reportFailure(const std::string& line)
{
    _errors.push(_journal ? withPriority(line, JournalPriority::Error) : line);
}

std::shared_ptr<Ice::Logger> StandardStreams::iceLogger(ReportedAlready reportedAlready)
{
    // Floods of one kind collapsed.
    return std::make_shared<FloodLogger>(reports(), FloodLogger::Limits{}, std::move(reportedAlready));
}

bool StandardStreams::drainReports(std::chrono::milliseconds most)
{
    return _errors.drain(most);
}

bool StandardStreams::drainOutput(std::chrono::milliseconds most)
{
    return _output.drain(most);
}

std::shared_ptr<StandardStreams> makeStandardStreams()
{
    return std::shared_ptr<StandardStreams>(new StandardStreams,
                                            [](StandardStreams* streams)
                                            {
                                                if(streams->drainReports(std::chrono::seconds(2)) &&
                                                   streams->drainOutput(std::chrono::seconds(2)))
                                                {
                                                    delete streams;
                                                }
                                            });
}

}
