#include "StandardStreams.h"

#include "OrderedOutput.h"
#include "ReportQueue.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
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

ReportQueue& standardError()
{
    // Never destroyed: its thread may still be waiting in write(2) when the process exits.
    static ReportQueue* queue = []
    {
        auto* created = new ReportQueue(STDERR_FILENO, "standard error", reportQueueBytes);
        created->detach();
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

}
