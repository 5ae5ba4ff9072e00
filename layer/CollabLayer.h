// The process's one collaboration layer, which owns and connects the parts the node is made of.

#pragma once

#include "Broadcast.h"
#include "ConfigReader.h"
#include "ContactList.h"
#include "GroupPolicy.h"
#include "GroupSettings.h"
#include "LayerOutput.h"
#include "PeerEntry.h"
#include "ServantReports.h"
#include "collab/Receiver.h"

#include <Ice/Ice.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace collab
{

// Where a layer takes its settings from and where its received values and lines go. The
// defaults are the node's: local.cfg of the working directory, the files ICE_CONFIG names,
// standard output and standard error, and a process prepared as the node needs it.
struct LayerSetup
{
    // The local.cfg to read; when empty, the node's identity and peers are `given`.
    std::string configFile = "local.cfg";
    NodeConfig given;
    // Whether the files that ICE_CONFIG names are read over the node's defaults.
    bool settingsFromEnvironment = true;
    // Properties over the node's defaults, under every file and property below.
    std::map<std::string, std::string> defaults;
    // Files of Ice properties read after those, and properties set over them all.
    std::vector<std::string> settingsFiles;
    std::map<std::string, std::string> properties;
    // Where received values and contact trouble go; none: printed on standard output. A receiver
    // given here is the application's: what its callbacks throw is caught and reported.
    std::shared_ptr<Receiver> receiver;
    // Where the layer prints and reports, and Ice's logger logs: standard streams shared with
    // the layers of later starts, or an application's log sink; none: standard streams of its
    // own (see makeStandardStreams), freed after everything that writes to them.
    std::shared_ptr<LayerOutput> streams;
    // Whether start prepares the process: standard descriptors that are closed opened on
    // /dev/null, SIGPIPE ignored (see prepareStandardStreams), the open-files limit raised.
    bool prepareProcess = true;
    // Whether the layer reports its mode line (see ModeLine.h) once it listens: the node's does.
    bool tellsMode = false;
    // Whether a line of a settings file that sets nothing stops the start, instead of Ice
    // warning of it through its process logger (the node's is its own).
    bool refuseLinesSettingNothing = false;
};

class GuardedReceiver;
class LocatorRegistration;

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

// A collaboration layer: the node's identity, its communicator, the configured peers and the
// contacts that every send reaches. It owns what its parts share (the standard streams, the
// group policy, the servant's reports, the receiver) and hands them to each part. The node runs
// the one of instance(); an application may make others.
class CollabLayer
{
    // Made first, as the contact list reports through it, and so let go of last, once the
    // communicator and its logger are gone. The node's are never destroyed: its writer threads
    // may still be waiting in write(2), and Ice's threads may still print, while the process exits.
    const std::shared_ptr<LayerOutput> _streams;

public:
    // The node's layer, made on first use with the node's setup.
    static CollabLayer& instance();

    explicit CollabLayer(LayerSetup setup);
    // Destroys the communicator, if stop has not; the node's layer gives the reports still
    // queued a moment to go out. Streams of the layer's own are freed after everything else.
    ~CollabLayer();

    // Where the layer prints and reports (the node's standard output and standard error), for
    // the driver's own reports.
    LayerOutput& streams() { return *_streams; }

    // Ice settings given on the node's command line: files read after those of ICE_CONFIG, and
    // properties set over them all. Before start.
    void useCommandLine(std::vector<std::string> settingsFiles, std::map<std::string, std::string> properties);

    // Reads local.cfg (or takes the given identity and peers), opens the adapter, serves
    // "contact" and reaches and announces itself to every other configured peer. Failures of
    // one peer are reported and skipped; any other failure leaves as an exception. Once per
    // object.
    void start();

    // Reads everything start reads and reports the warnings start would and the mode line of a
    // check, without listening on anything or reaching any peer; a failure leaves as start's
    // does. Instead of start, once per object.
    void check();

    // Destroys the communicator (after a failed start, so that the process can exit in order).
    // It waits for the dispatches in progress, so it must not run on one of the communicator's
    // own threads (see onOwnThread).
    void stop();

    // Whether the communicator was shut down from outside, as the admin facility's Process facet
    // does when IceGrid stops the node; false before a start and after stop.
    bool shutDownFromOutside() const;

    // Ends a start in progress on another thread: its communicator is destroyed as soon as it is
    // made, so that the walk's calls end at once and the start fails. Not on the communicator's
    // own threads, whose dispatch the destroy would wait for.
    void abort();

    // Whether the calling thread is one of the communicator's: one that dispatches the calls of
    // other members or ends the layer's own calls, and so runs its receiver's callbacks; or the
    // one that runs its log sink.
    bool onOwnThread() const;

    // Each send starts its call on every contact and returns without waiting for replies,
    // saying what became of the value (see broadcast).
    SendCounts sendDouble(double value, int tag);
    SendCounts sendInt(int value, int tag);
    SendCounts sendString(const std::string& value, int tag);
    SendCounts sendMatrix(const std::vector<double>& matrix, int tag);

    // Waits until every call that a send started has ended; false if some are still in flight
    // after the given time.
    bool waitForCalls(std::chrono::milliseconds most) const;

    int ownId = 0;
    int ownPort = 0;
    std::string ownHost;
    std::shared_ptr<Ice::Communicator> communicator;
    std::vector<PeerEntry> peers;
    ContactList contacts;
    // The port the adapter listens on once started: ownPort, or the one the system picked for 0.
    int listeningPort = 0;

    // What reading local.cfg found, for the driver's message when start fails.
    bool configFound = false;
    bool hostLineSeen = false;
    // Whether the last start took the identity and peers from Collab.Self and Collab.Peer.ID.
    bool identityFromSettings = false;
    StartStage stage = StartStage::LocalConfig;
    // The Collab.* settings, once ICE_CONFIG was read.
    GroupSettings group;
    std::shared_ptr<Ice::Properties> properties; // once ICE_CONFIG was read
    // The largest message the communicator takes in (Ice.MessageSizeMax), in bytes, once started.
    std::size_t messageSizeMax = 0;

    CollabLayer(const CollabLayer&) = delete;
    CollabLayer& operator=(const CollabLayer&) = delete;

private:
    void applyConfig(const NodeConfig& config);
    // The mode line for the port given, when the setup asks for it; empty otherwise.
    std::string modeText(int port) const;
    // What a check does once the communicator is made: parses the endpoints a start would open
    // and reports the warnings and the mode line.
    void endCheck(bool openAdmin, std::vector<std::string> warnings);
    // Reports each line that is not empty.
    void reportAll(const std::vector<std::string>& lines);
    std::shared_ptr<Ice::Properties> makeProperties() const;
    // The node's defaults with the setup's over them.
    std::shared_ptr<Ice::Properties> defaultProperties() const;
    // The identity and peers: from Collab.Self and Collab.Peer.ID when the settings give them,
    // else from local.cfg (or the code); both at once is a SettingsError.
    NodeConfig readIdentity();
    // Files beside local.cfg that look like Ice settings but that this start does not read.
    std::vector<std::string> unreadSettingsWarnings() const;

    LayerSetup _setup;
    // Only a layer of instance() leaves its streams to the process's end.
    bool _keepStreams = false;
    // Set by check: start stops before it listens.
    bool _checkOnly = false;

    // Whom the node accepts entries and values from, set by start; the servant and the counts
    // facet work with it.
    GroupPolicy _policy;
    // What the servant reported already, so that each kind is reported once per host.
    ServantReports _servantReports;
    // The application's receiver, when it gave one, as the layer calls it.
    std::shared_ptr<GuardedReceiver> _guarded;
    // Where the servant hands received values and the list tells of contact trouble.
    std::shared_ptr<Receiver> _receiver;

    // The threads the communicator runs, by Ice's thread hooks; shared with the hooks, which
    // may run until the communicator is destroyed.
    struct Threads
    {
        mutable std::mutex mutex;
        std::set<std::thread::id> ids;
    };
    const std::shared_ptr<Threads> _threads = std::make_shared<Threads>();
    // Orders abort with the start that makes the communicator.
    std::mutex _abortMutex;
    bool _aborted = false;
    // A registration with IceGrid's registry that the start could not make; last, so that it
    // ends before everything it uses.
    std::unique_ptr<LocatorRegistration> _registration;
};

}
