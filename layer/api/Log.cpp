/*
 * Gives severities their lower-case names and lets the parts of a log record be read back.
 */
#include "collab/Log.h"

namespace collab
{

const char* severityName(Severity severity) noexcept
{
    switch(severity)
    {
    case Severity::Debug:
        return "debug";
    case Severity::Info:
        return "info";
    case Severity::Warning:
        return "warning";
    // Shares the return after the switch, which also answers for a value outside the enum.
    case Severity::Error:
        break;
    }
    return "error";
}

LogRecord::LogRecord(Severity severity, const std::string& text, int layerId) noexcept
    : _severity(severity), _text(text), _layerId(layerId)
{
}

Severity LogRecord::severity() const noexcept
{
    return _severity;
}

const std::string& LogRecord::text() const noexcept
{
    return _text;
}

int LogRecord::layerId() const noexcept
{
    return _layerId;
}

}
