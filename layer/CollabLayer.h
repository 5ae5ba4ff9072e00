// The process's one collaboration layer, which owns and connects the parts the node is made of.

#pragma once

#include "ContactList.h"
#include "GroupPolicy.h"
#include "PeerEntry.h"
#include "ServantReports.h"
#include "StandardStreams.h"

#include <Ice/Ice.h>

#include <chrono>
#include <string>
#include <vector>

namespace collab
{

struct NodeConfig;

// How far a start got, so that a failure can be put down to the file or setting behind it.
enum class StartStage
{
    LocalConfig, // reading local.cfg
    IceSettings, // reading the files that ICE_CONFIG names
    Communicator,
    Admin, // opening Ice.Admin.Endpoints
    Adapter,
    Peers
};

// The one collaboration layer of the process: the node's identity, its communicator, the
// configured peers and the contacts that every send reaches. It owns what its parts share (the
// standard streams, the group policy, the servant's reports) and hands them to each part.
class CollabLayer
{
    // Made first, as the contact list reports through it, and never destroyed: its writer
    // threads may still be waiting in write(2), and Ice's threads may still print, while the
    // process exits.
    StandardStreams* const _streams = new StandardStreams;

public:
    static CollabLayer& instance();

    // The node's standard output and standard error, for the driver's own reports.
    StandardStreams& streams() { return *_streams; }

    // Reads local.cfg from the working directory, opens the adapter, serves "contact" and
    // reaches and announces itself to every other configured peer. Failures of one peer are
    // reported and skipped; any other failure leaves as an exception.
    void start();

    // Destroys the communicator after a failed start, so that the process can exit in order.
    void stop();

    // Each send starts its call on every contact and returns without waiting for replies.
    void sendDouble(double value, int tag);
    void sendInt(int value, int tag);

    // Waits until every call that a send started has ended; false if some are still in flight
    // after the given time.
    bool waitForCalls(std::chrono::milliseconds most) const;

    int ownId = 0;
    int ownPort = 0;
    std::string ownHost;
    std::shared_ptr<Ice::Communicator> communicator;
    std::vector<PeerEntry> peers;
    ContactList contacts{_streams->reports()};

    // What reading local.cfg found, for the driver's message when start fails.
    bool configFound = false;
    bool hostLineSeen = false;
    StartStage stage = StartStage::LocalConfig;
    std::shared_ptr<Ice::Properties> properties; // once ICE_CONFIG was read

private:
    CollabLayer();
    // Gives the reports still queued a moment to go out as the process exits.
    ~CollabLayer();
    CollabLayer(const CollabLayer&) = delete;
    CollabLayer& operator=(const CollabLayer&) = delete;

    void applyConfig(const NodeConfig& config);

    // Whom the node accepts entries and values from, set by start; the servant and the counts
    // facet work with it.
    GroupPolicy _policy;
    // What the servant reported already, so that each kind is reported once per host.
    ServantReports _servantReports;
};

}
