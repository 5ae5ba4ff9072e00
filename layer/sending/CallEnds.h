// What the end of a call on one of a list's contacts reaches.

#pragma once

#include "CallCounter.h"

#include <atomic>
#include <functional>
#include <string>

namespace collab
{

class ContactStream;
struct TroubleChange;

// Shared by a list and all its streams, so that a call reaches all of it through its stream
// alone, even after the list is gone: the count of the list's calls in flight, where a contact's
// trouble is reported, one finished line at a time, and who else is told of it (may be empty).
// The count of calls in flight also bounds them, for all the list's contacts together (see
// ContactStream::maxCallsInFlight).
struct CallEnds
{
    using ReportSink = std::function<void(const std::string&)>;
    using TroubleObserver = std::function<void(const ContactStream&, const TroubleChange&)>;

    CallEnds(ReportSink reportSink, TroubleObserver troubleObserver)
        : reports(std::move(reportSink)), observer(std::move(troubleObserver))
    {
    }

    CallCounter calls;
    // Whether a value was passed over at the bound of the list's calls in flight, which is
    // reported once.
    std::atomic<bool> listBoundReached{false};
    const ReportSink reports;
    const TroubleObserver observer;
};

}
