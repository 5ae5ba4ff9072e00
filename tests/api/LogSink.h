// A log sink that records what a layer logged, for the tests to wait on and read.

#pragma once

#include "collab/Log.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RecordingSink
{
public:
    struct Record
    {
        collab::Severity severity;
        std::string text;
        int layerId;
    };

    // The sink to give a layer's options; it records into this object, which must outlive the layer.
    collab::LogSink sink()
    {
        return [this](const collab::LogRecord& record) { add({record.severity(), record.text(), record.layerId()}); };
    }

    // Waits, at most `most`, for a record whose text holds `part`; returns the first such, if any.
    std::vector<Record> waitFor(const std::string& part, std::chrono::milliseconds most = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, most, [&] { return !holdingLocked(part).empty(); });
        return holdingLocked(part);
    }

    std::vector<Record> holding(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return holdingLocked(part);
    }

    std::vector<Record> all()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _records;
    }

    // Everything recorded, one record a line, for a failure's message.
    std::string text()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::string out;
        for(const auto& record : _records)
        {
            out += std::string(collab::severityName(record.severity)) + " " + std::to_string(record.layerId) + " " +
                   record.text + "\n";
        }
        return out;
    }

private:
    void add(Record record)
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _records.push_back(std::move(record));
        }
        _changed.notify_all();
    }

    std::vector<Record> holdingLocked(const std::string& part) const
    {
        std::vector<Record> found;
        for(const auto& record : _records)
        {
            if(record.text.find(part) != std::string::npos)
            {
                found.push_back(record);
            }
        }
        return found;
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Record> _records;
};
