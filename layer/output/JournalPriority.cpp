// Syslog priorities for the lines of standard error, when standard error is the journal.

#include "JournalPriority.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace collab
{

namespace
{

struct Kind
{
    const char* start;    // what the line starts with
    const char* contains; // and holds after that, or nullptr
    JournalPriority priority;
};

// The first that fits decides; a report of the node that none fits is a warning.
const Kind kinds[] = {
    {"collab-node: Ice error: ", nullptr, JournalPriority::Error},
    {"collab-node: Ice warning: ", nullptr, JournalPriority::Warning},
    {"collab-node: contact ", " answers again", JournalPriority::Info},
    {"collab-node: node ", " listen", JournalPriority::Info},
    {"collab-node: ", nullptr, JournalPriority::Warning},
    {"-- ", nullptr, JournalPriority::Debug},
};

bool startsWith(const std::string& line, const char* start)
{
    return line.compare(0, std::strlen(start), start) == 0;
}

}

JournalPriority priorityOf(const std::string& line)
{
    for(const auto& kind : kinds)
    {
        if(startsWith(line, kind.start) &&
           (!kind.contains || line.find(kind.contains, std::strlen(kind.start)) != std::string::npos))
        {
            return kind.priority;
        }
    }
    // What Ice prints (Ice.Print... settings) and nothing else writes to standard error.
    return JournalPriority::Info;
}

std::string withPriority(const std::string& text, JournalPriority priority)
{
    const std::string mark = "<" + std::to_string(static_cast<int>(priority)) + ">";
    std::string out;
    out.reserve(text.size() + mark.size());
    bool lineStart = true;
    for(char c : text)
    {
        if(lineStart)
        {
            out += mark;
        }
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

bool standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if(!stream)
    {
        return false;
    }
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    struct stat status
    {
    };
    return std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) == 2 && fstat(STDERR_FILENO, &status) == 0 &&
           static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

}
