// Where the contact lists of tests report: standard error, one write(2) a line, as the node's do.

#pragma once

#include "ContactList.h"

#include <string>

#include <unistd.h>

inline collab::ContactList::ReportSink reportsToStderr()
{
    return [](const std::string& line)
    {
        if(::write(STDERR_FILENO, line.data(), line.size()) < 0)
        {
            // Nowhere else to report it.
        }
    };
}
