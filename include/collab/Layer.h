#pragma once

#include "Contacts.h"
#include "Errors.h"
#include "Events.h"
#include "Export.h"
#include "LayerOptions.h"
#include "Log.h"
#include "Receiver.h"
#include "Version.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace collab
{

/// A member of a collaboration group inside an application: it serves the group's Contact
/// object, reaches and announces itself to its peers at start, accepts those that announce
/// themselves, and broadcasts values to all its contacts as collab-node does (per-contact order,
/// bounds, back-off). A process may hold several; each can be started again after a stop.
///
/// Threads: every member function may be called from any thread, and from the callbacks of its
/// receiver, member events and log sink but for start(). No call waits behind another one's
/// remote calls: a start's walk of the peers holds up neither running(), contacts(), the sends
/// nor stop(). stop() and the destructor wait for this layer's callbacks in progress to return,
/// unless called from one of them. The Layer may be destroyed from its receiver's callbacks but
/// for a Reached event (not from its log sink, which also runs during start()), and not while
/// another thread uses it.
///
/// Output: nothing is written to descriptors 0 to 2 unless LayerOptions::printLikeNode asks for
/// it (but for Ice's own warnings of an unknown property or a numeric one that is no number,
/// see there); the walk's lines, the
/// reports and Ice's messages go to the log sink.
class COLLAB_API Layer
{
public:
    /// A layer set up as the options say, not started yet.
    explicit Layer(const LayerOptions& options);
    /// Stops the layer (see stop) and frees it; from a callback, the layer finishes stopping on
    /// a thread of its own once the callback has returned.
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    /// Opens the endpoints, serves the Contact object and walks the peers, as collab-node starts;
    /// peers that do not answer are logged and skipped. Throws LayerError when the layer cannot
    /// start (its kind says why), is running or starting already, is called from a callback of
    /// the layer, or was stopped while it started (ErrorKind::State). A start after a stop begins
    /// with no contacts. While it runs, running() is false, contacts() tells of the previous
    /// start and sends reach nobody.
    void start();
    /// Destroys the layer's communicator: calls in flight end, and the endpoints close; returns
    /// once that is done. From one of the layer's callbacks it returns at once instead, the
    /// communicator being destroyed on a thread of the layer's own once the callback has
    /// returned (the next start, or a stop from another thread, waits for it). While start()
    /// runs on another thread, it destroys the communicator that start made, so that its walk
    /// ends at once, and returns once that start has returned (it throws LayerError,
    /// ErrorKind::State); from a callback during the start it returns at once and the start
    /// stops the layer before it returns. Does nothing when not running.
    void stop();
    /// True from the end of a start that succeeded until a stop.
    bool running() const;

    ///@{
    /// The id, host and port the options give, or those of the local.cfg read by the latest
    /// start; before the first start with a local.cfg, 0, "" and 0.
    int ownId() const;
    std::string ownHost() const;
    ///@}
    /// The port the layer listens on once started (the one the system picked for port 0).
    int ownPort() const;

    ///@{
    /// Each send starts its call on every contact and returns without waiting for replies,
    /// saying to how many contacts it started the call. A string or matrix whose request to
    /// any contact would make a message larger than the layer's Ice.MessageSizeMax (which the
    /// receivers are to share) throws LayerError (ErrorKind::TooLarge, subject
    /// "Ice.MessageSizeMax") and goes to nobody. A send before start or after stop reaches
    /// nobody.
    SendResult sendDouble(double value, int tag);
    SendResult sendInt(int value, int tag);
    SendResult sendString(const std::string& value, int tag);
    SendResult sendMatrix(const Matrix& matrix, int tag);
    ///@}

    /// Waits until every call started has ended; false if some are still in flight after
    /// `most`.
    bool waitForCalls(std::chrono::milliseconds most) const;

    /// The contacts in the order they joined, each once, with their health.
    std::vector<ContactHealth> contacts() const;

private:
    struct Core;
    std::unique_ptr<Core> _core;
};

}
