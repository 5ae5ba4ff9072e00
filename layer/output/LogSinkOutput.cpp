// An application's layer's lines as records of its log sink.

#include "LogSinkOutput.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace collab
{

namespace
{

// Records waiting for the sink; past this many, new ones are counted and dropped.
constexpr std::size_t queuedRecords = 4096;

const std::string reportPrefix = "collab-node: ";
const std::string warningPrefix = "warning: ";

std::string withoutLineEnd(std::string line)
{
    while(!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    {
        line.pop_back();
    }
    return line;
}

// Whether the line starts with a source position, "file.cpp:123: ", and where its text starts.
std::size_t afterSourcePosition(const std::string& line)
{
    // In "a.cpp:12: lost", end is 8 and colon is 5, the digits between them pass, and the result
    // is 10, where "lost" starts. A result of 0 makes the caller's erase leave the line whole.
    const auto end = line.find(": ");
    const auto colon = end == std::string::npos ? std::string::npos : line.rfind(':', end - 1);
    if(colon == std::string::npos || colon == 0 || colon + 1 == end)
    {
        return 0;
    }
    for(auto at = colon + 1; at < end; ++at)
    {
        if(!std::isdigit(static_cast<unsigned char>(line[at])))
        {
            return 0;
        }
    }
    const std::string file = line.substr(0, colon);
    // A space or a missing dot says that the text before the number is no file name, so "host:80:
    // refused" keeps its start.
    if(file.find(' ') != std::string::npos || file.find('.') == std::string::npos)
    {
        return 0;
    }
    return end + 2;
}

}

std::string iceMessageText(const std::string& message)
{
    std::string text;
    std::size_t start = 0;
    // The bound includes size() itself, for a message that is empty or ends in a line end: the
    // last pass finds an empty line and skips it. For example, "a.cpp:12: lost\n  retry\n" gives
    // "lost | retry".
    while(start <= message.size())
    {
        auto end = message.find('\n', start);
        if(end == std::string::npos)
        {
            end = message.size();
        }
        std::string line = message.substr(start, end - start);
        start = end + 1;
        const auto first = line.find_first_not_of(" \t\r");
        if(first == std::string::npos)
        {
            continue;
        }
        const auto last = line.find_last_not_of(" \t\r");
        line = line.substr(first, last - first + 1);
        line.erase(0, afterSourcePosition(line));
        if(!line.empty())
        {
            text += (text.empty() ? "" : " | ") + line;
        }
    }
    return text;
}

// The records on their way to the sink, shared with the thread that hands them over and with
// Ice's logger, which may outlive the output.
class LogDelivery
{
public:
    LogDelivery(LogSink sink, Severity least, int layerId) : _sink(std::move(sink)), _least(least), _layerId(layerId) {}

    // Never waits for the sink, which is called without this lock. Records below the threshold or
    // given after close are left out without being counted as dropped.
    void give(Severity severity, std::string text)
    {
        if(severity < _least)
        {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if(_closed)
            {
                return;
            }
            if(_records.size() >= queuedRecords)
            {
                ++_dropped;
                return;
            }
            // The note goes ahead of the new record, so it stands where the dropped ones would
            // have been. With 4095 records queued and some dropped, both are added and the queue
            // holds 4097, one past the bound.
            queueDroppedNote();
            _records.push_back(Record{severity, std::move(text)});
        }
        _changed.notify_all();
    }

    void identify(int layerId) { _layerId = layerId; }

    // Hands the sink its records, one at a time and without the lock, until closed.
    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for(;;)
        {
            if(_records.empty())
            {
                // If no later record came to bring the note along, it is queued here once the
                // queue is empty; otherwise the count would stay unsaid and drain would go on
                // waiting.
                queueDroppedNote();
            }
            _changed.wait(lock, [this] { return _closed || !_records.empty(); });
            if(_closed)
            {
                return;
            }
            const Record record = std::move(_records.front());
            _records.pop_front();
            // Set under the same lock that takes the record out, so that drain and close do not
            // take an empty queue for a finished one while the sink still runs.
            _calling = true;
            lock.unlock();
            try
            {
                // The layer id is read now, not when the record was queued, so records made before
                // identify can carry the new id. An exception from the sink must not leave the
                // thread's function, as that would end the process.
                _sink(LogRecord(record.severity, record.text, _layerId));
            }
            catch(...)
            {
            }
            lock.lock();
            _calling = false;
            _changed.notify_all();
        }
    }

    bool drain(std::chrono::milliseconds most)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, most,
                                 [this] { return _closed || (_records.empty() && !_calling && _dropped == 0); });
    }

    // From now on nothing reaches the sink; waits for the call in progress unless it is the caller's.
    void close(bool onOwnThread)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _closed = true;
        // Records still queued are lost here, so a caller that wants them delivered drains first,
        // as finish does.
        _records.clear();
        _changed.notify_all();
        // In the sink's own call _calling stays true until that call returns, so waiting for it
        // here would never end.
        if(!onOwnThread)
        {
            _changed.wait(lock, [this] { return !_calling; });
        }
    }

private:
    struct Record
    {
        Severity severity;
        std::string text;
    };

    // Queues the record that says how many were dropped, if any were; the lock is held.
    void queueDroppedNote()
    {
        if(_dropped > 0 && Severity::Warning >= _least)
        {
            _records.push_back(
                Record{Severity::Warning,
                       std::to_string(_dropped) + " log records dropped: the log sink took them too slowly"});
        }
        // Reset even when the threshold keeps the note out, because drain waits for a count of
        // zero.
        _dropped = 0;
    }

    const LogSink _sink;
    const Severity _least;
    // Atomic because identify writes it and run reads it without the mutex.
    std::atomic<int> _layerId;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Record> _records;
    std::uint64_t _dropped = 0;
    bool _calling = false;
    bool _closed = false;
};

namespace
{

// Ice's logger for an application's layer: each message one record, of the severity that Ice
// logs it at; no message goes to Ice's own logger.
class SinkLogger : public Ice::Logger
{
public:
    SinkLogger(std::shared_ptr<LogDelivery> delivery, LayerOutput::ReportedAlready reportedAlready, std::string prefix)
        : _delivery(std::move(delivery)), _reportedAlready(std::move(reportedAlready)), _prefix(std::move(prefix))
    {
    }

    void print(const std::string& message) override { give(Severity::Info, message); }

    void trace(const std::string& category, const std::string& message) override
    {
        give(Severity::Debug, category.empty() ? message : category + ": " + message);
    }

    void warning(const std::string& message) override
    {
        if(!_reportedAlready || !_reportedAlready(message))
        {
            give(Severity::Warning, message);
        }
    }

    void error(const std::string& message) override { give(Severity::Error, message); }

    std::string getPrefix() override { return _prefix; }

    std::shared_ptr<Ice::Logger> cloneWithPrefix(const std::string& prefix) override
    {
        // The clone shares the delivery, so its records go through the same queue and stop at the
        // same close.
        return std::make_shared<SinkLogger>(_delivery, _reportedAlready, prefix);
    }

private:
    void give(Severity severity, const std::string& message)
    {
        if(_delivery)
        {
            // The prefix is added after iceMessageText has run, since that looks for a source
            // position only at the start of a line.
            _delivery->give(severity, (_prefix.empty() ? "" : _prefix + ": ") + iceMessageText(message));
        }
    }

    const std::shared_ptr<LogDelivery> _delivery;
    const LayerOutput::ReportedAlready _reportedAlready;
    const std::string _prefix;
};

}

LogSinkOutput::LogSinkOutput(LogSink sink, Severity least, int layerId)
    : _delivery(sink ? std::make_shared<LogDelivery>(std::move(sink), least, layerId) : nullptr)
{
    if(_delivery)
    {
        // The thread holds its own share of the delivery and does not touch this object, so it can
        // outlast it when the destructor detaches.
        _thread = std::thread([delivery = _delivery] { delivery->run(); });
        _threadId = _thread.get_id();
    }
}

LogSinkOutput::~LogSinkOutput()
{
    close();
    if(_thread.joinable())
    {
        if(onOwnThread())
        {
            // The last holder let go in the sink's own call: the thread ends once it returns.
            _thread.detach();
        }
        else
        {
            _thread.join();
        }
    }
}

void LogSinkOutput::write(const std::string& line)
{
    queue(line);
}

void LogSinkOutput::queue(std::string line)
{
    if(_delivery)
    {
        _delivery->give(Severity::Info, withoutLineEnd(std::move(line)));
    }
}

void LogSinkOutput::report(const std::string& line)
{
    if(!_delivery)
    {
        return;
    }
    std::string text = withoutLineEnd(line);
    // The prefixes come off in this order: "collab-node: warning: disk full" becomes "disk full".
    // A text shorter than the prefix simply does not match.
    if(text.compare(0, reportPrefix.size(), reportPrefix) == 0)
    {
        text.erase(0, reportPrefix.size());
    }
    // The record's severity says it already.
    if(text.compare(0, warningPrefix.size(), warningPrefix) == 0)
    {
        text.erase(0, warningPrefix.size());
    }
    _delivery->give(Severity::Warning, std::move(text));
}

std::shared_ptr<Ice::Logger> LogSinkOutput::iceLogger(ReportedAlready reportedAlready)
{
    return std::make_shared<SinkLogger>(_delivery, std::move(reportedAlready), std::string());
}

void LogSinkOutput::identify(int layerId)
{
    if(_delivery)
    {
        _delivery->identify(layerId);
    }
}

bool LogSinkOutput::onOwnThread() const
{
    return _delivery && _threadId == std::this_thread::get_id();
}

void LogSinkOutput::finish()
{
    if(!_delivery)
    {
        return;
    }
    // On the sink's own thread the call in progress counts as unfinished, so drain could only run
    // out its 2 s.
    if(!onOwnThread())
    {
        _delivery->drain(std::chrono::seconds(2));
    }
    close();
    // Two callers of finish may both get here; the lock lets one join, and the other then finds
    // nothing joinable. The sink's own thread cannot join itself and leaves that to the
    // destructor.
    std::lock_guard<std::mutex> lock(_joinMutex);
    if(_thread.joinable() && !onOwnThread())
    {
        _thread.join();
    }
}

void LogSinkOutput::close()
{
    if(_delivery)
    {
        _delivery->close(onOwnThread());
    }
}

}
