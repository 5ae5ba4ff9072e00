#pragma once

#include "Export.h"

#include <functional>
#include <string>

namespace collab
{

/// How much a log record matters.
enum class Severity
{
    /// Ice's traces, when Ice.Trace.* settings ask for them.
    Debug,
    /// The start-up walk's lines ("contact:tcp ...", "failed to connect ...", "This is the
    /// server.") and other news that needs no action.
    Info,
    /// Trouble the layer goes on through: a peer that does not answer, a refused announcement,
    /// a value passed over, one of Ice's warnings, a callback that threw.
    Warning,
    /// Ice's errors.
    Error
};

/// The name of a severity, "warning" for example.
COLLAB_API const char* severityName(Severity severity) noexcept;

/// One record of a layer's log. Made by the layer and valid for the sink's call only.
class COLLAB_API LogRecord
{
public:
    /// A record of the severity, text and layer id given. It keeps a reference to the text, not
    /// a copy: the text must outlive the record, and a temporary is refused as it is compiled.
    LogRecord(Severity severity, const std::string& text, int layerId) noexcept;
    LogRecord(Severity severity, std::string&& text, int layerId) = delete;
    /// It refers to the layer's own texts, valid for the callback only: copy what it says instead.
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;

    /// How much the record matters.
    Severity severity() const noexcept;
    /// One line of text, without a line end and without the node's "collab-node: " prefix; a
    /// message of Ice's of several lines has them joined by " | ", without its source position.
    const std::string& text() const noexcept;
    /// The id of the layer that logged it (its own id, as its options give it).
    int layerId() const noexcept;

private:
    Severity _severity;
    const std::string& _text;
    int _layerId;
};

/// Where a layer's records go. It is called on a thread of the layer's own, one call at a time
/// per layer and never while the layer holds a lock, so it may call the layer (but for start), and
/// stop it; it must not destroy its Layer, as it also runs while start() runs on another thread.
/// Records wait for it in a bounded queue: while the queue is full, new ones are counted and
/// dropped, and a Warning says how many once there is room. Those logged before a stop()
/// reach it before the stop returns if it takes them within 2 s; none comes once stop() or the
/// destructor has returned, so these wait for the call in progress, however long the sink
/// takes: a sink that may block should hand records on to a thread of its own. What it throws is
/// caught and dropped.
using LogSink = std::function<void(const LogRecord& record)>;

}
