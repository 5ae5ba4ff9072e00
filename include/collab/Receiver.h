#pragma once

#include "Events.h"
#include "Export.h"

#include <cstdint>
#include <string>
#include <vector>

namespace collab
{

// A matrix as the group carries it: a sequence of doubles.
using Matrix = std::vector<double>;

/// What a layer hands its application: each value other members send, with its tag and the
/// sender's id, and the changes in the group it sees (members reached, announced, in trouble,
/// answering again). Every callback does nothing unless overridden.
///
/// Threads:
/// - receive* run on the threads of the layer's communicator that dispatch other members' calls:
///   several at once when calls arrive on several connections (up to 16 by default, as
///   Ice.ThreadPool.Server.SizeMax says), those of one connection one at a time, in the order
///   they were sent. The sender's call is answered once the callback returns, so a callback that
///   takes long holds up that sender's later values (its calls time out after 2 s of waiting),
///   and no other sender's.
/// - memberEvent runs on the thread that starts the layer
///   for the peers its walk reaches, on the dispatching threads for announcements, on one of the
///   communicator's threads when a call ends (a reply, a failure, a timeout), and on the
///   application's own thread inside a send for what that send finds itself: a contact at its
///   bound of calls in flight, or keeping up again, or a call that could not start.
/// - Log records (LayerOptions::setLogSink) come from any of these threads and from Ice's
///   logger, one at a time per layer.
///
/// A callback may call its layer's sends, contacts(), running(), and stop(), and may destroy
/// its Layer (see Layer::stop); start() from a callback of its layer throws LayerError. It must
/// not wait for long on anything that waits for the layer's calls, nor stop another layer whose
/// callbacks may be stopping this one.
///
/// An exception that a callback throws is caught by the layer, which goes on as if the callback
/// had returned: the sender of a value gets its call answered, a send goes on to the next
/// contact. The first exception of each callback is logged as a warning with what it says;
/// later ones are counted, and their number logged when the layer stops.
class COLLAB_API Receiver
{
public:
    virtual ~Receiver();

    ///@{
    /// A value that member `senderId` sent with its tag; by default dropped.
    virtual void receiveDouble(double value, int tag, int senderId);
    virtual void receiveInt(int value, int tag, int senderId);
    virtual void receiveString(const std::string& value, int tag, int senderId);
    virtual void receiveMatrix(const Matrix& matrix, int tag, int senderId);
    ///@}

    /// A change in the group: see MemberEvent.
    virtual void memberEvent(const MemberEvent& event);
};

}
