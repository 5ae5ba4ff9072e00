// The contacts that every send walks, appended to by start-up and announcements.

#pragma once

#include "CallEnds.h"
#include "ContactStream.h"

#include <ICELayer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace collab
{

struct ContactEntry
{
    mirvek::net::ContactPrxPtr proxy; // as it was appended
    std::shared_ptr<ContactStream> stream;
};

// The ordered, append-only list of contacts that every send walks. The lock is held only
// while the list itself is read or changed; a walk works on a snapshot, so appends made
// during a send never disturb it and no lock is held across a remote call.
class ContactList
{
public:
    // Where the trouble of the list's contacts is reported, one finished line at a time.
    using ReportSink = CallEnds::ReportSink;

    // Told of each change in a contact's trouble, beside the report line.
    using TroubleObserver = CallEnds::TroubleObserver;

    explicit ContactList(ReportSink reports, TroubleObserver observer = nullptr);

    // Appends at the end. Entries whose calls cannot differ in outcome (same identity, facet,
    // secure flag, encoding and stream endpoints, whatever their invocation mode) share one
    // stream, and streams whose calls go to the same transport, address and port, however they
    // spell it, share one bound of calls in flight (see destinationKeys; a proxy of several
    // endpoints takes room at each). A null proxy is not
    // appended: it could never be called. Returns the stream of the entry, or null.
    std::shared_ptr<ContactStream> append(const mirvek::net::ContactPrxPtr& proxy);

    // Whether the list has a contact whose entries the proxy would join.
    bool contains(const mirvek::net::ContactPrxPtr& proxy) const { return streamOf(proxy) != nullptr; }
    // That contact's stream, or null.
    std::shared_ptr<ContactStream> streamOf(const mirvek::net::ContactPrxPtr& proxy) const;

    // Appends like append, but only when the list has no contact that the proxy would join;
    // false when it appended nothing.
    bool appendNewContact(const mirvek::net::ContactPrxPtr& proxy);

    std::vector<ContactEntry> snapshot() const;

    // Each entry's stream in list order, as a send walks them. The list never drops a stream,
    // so plain pointers stay valid while it lives, and a walk changes no reference count on
    // them: the ends of the previous send's calls change those counts on Ice's threads.
    std::vector<ContactStream*> walk() const;
    std::size_t size() const;

    // Each contact's stream once, however many entries designate it.
    std::vector<std::shared_ptr<ContactStream>> streams() const;

    // The calls started on this list's contacts that have not ended yet.
    std::shared_ptr<CallCounter> calls() const { return std::shared_ptr<CallCounter>(_ends, &_ends->calls); }

    // Waits until every call started on this list's contacts has ended; false if some are
    // still in flight after the given time.
    bool waitForCalls(std::chrono::milliseconds most) const { return _ends->calls.waitIdle(most); }

    // The count of calls in flight and where a send reports its contacts' trouble; every
    // stream of the list shares it, for the calls still in flight.
    CallEnds& ends() const { return *_ends; }

    // Numbers the sends over this list in the order they start, from 1.
    std::uint64_t nextSend() const { return ++_sends; }

private:
    // The bound of a stream's calls at its destinations, made when first needed; under the lock.
    std::shared_ptr<DestinationCalls> callsAt(const std::vector<std::string>& destinations);

    // The stream of the entry appended, or null when onlyNew found the contact listed already.
    std::shared_ptr<ContactStream> append(const mirvek::net::ContactPrxPtr& proxy, bool onlyNew);

    mutable std::atomic<std::uint64_t> _sends{0};
    mutable std::mutex _mutex;
    std::vector<ContactEntry> _entries;
    std::map<std::string, std::shared_ptr<ContactStream>> _streams;
    std::map<std::string, std::shared_ptr<DestinationCalls>> _destinations; // by each of destinationKeys
    const std::shared_ptr<CallEnds> _ends;
};

}
