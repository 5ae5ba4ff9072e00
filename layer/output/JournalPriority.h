// Syslog priorities for the lines of standard error, when standard error is the journal.

#pragma once

#include <functional>
#include <string>

namespace collab
{

// The syslog priorities that the node's standard error lines carry in the journal.
enum class JournalPriority
{
    Error = 3,   // a start that failed, Ice's errors
    Warning = 4, // the node's reports of trouble, Ice's warnings
    Info = 6,    // a state that is good again ("answers again"), what the node listens on, Ice's prints
    Debug = 7    // Ice's traces
};

// The priority of one report line, by what it starts with: see collab-node(1), STANDARD ERROR.
JournalPriority priorityOf(const std::string& line);

// The text with "<N>" before each of its lines, as journald reads a stream's priorities.
std::string withPriority(const std::string& text, JournalPriority priority);

// Whether standard error is the journal's stream: JOURNAL_STREAM names its device and inode.
bool standardErrorIsJournal();

}
