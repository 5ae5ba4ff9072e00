#pragma once

#include "Export.h"
#include "Receiver.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace collab
{

// One configured member of the group.
struct Peer
{
    int id = 0;
    std::string host; // a numeric address
    int port = 0;
};

// How an application's layer is set up.
struct LayerOptions
{
    // A local.cfg to read the node's id, host, port and peers from. When empty, they are the
    // four fields below.
    std::string configFile;
    int ownId = 0;
    std::string ownHost;
    int ownPort = 0; // 0: a port the system picks (see Layer::ownPort)
    std::vector<Peer> peers;

    // A file of Ice properties, as ICE_CONFIG names for the node (Collab.* settings included),
    // read over the node's defaults; empty for none. ICE_CONFIG itself is not read.
    std::string settingsFile;
    // Ice properties set over the defaults and the settings file.
    std::map<std::string, std::string> properties;

    // Where received values and contact trouble go; none: they are dropped.
    std::shared_ptr<Receiver> receiver;
};

// One contact of the layer and its health.
struct ContactHealth
{
    std::string name;             // as the layer's reports name it
    std::uint64_t valuesSent = 0; // values started to it
    std::uint64_t passedOver = 0; // values passed over in its back-off or at its bound
    bool inTrouble = false;       // not answering, or at its bound of calls in flight
};

// A start that failed: what() says why.
class COLLAB_API LayerError : public std::runtime_error
{
public:
    explicit LayerError(const std::string& what);
    ~LayerError() override;
};

// A member of a collaboration group inside an application: it serves the group's Contact object,
// reaches and announces itself to its peers at start, accepts those that announce themselves,
// and broadcasts values to all its contacts as collab-node does (per-contact order, bounds,
// back-off, reports on standard error). A process may hold several; each can be started again
// after a stop.
//
// Threads: every member function may be called from any thread, and from the receiver's
// callbacks but for start(). No call waits behind another one's remote calls: a start's walk of
// the peers holds up neither running(), contacts(), the sends nor stop(). stop() and the
// destructor wait for this layer's callbacks in progress to return, unless called from one of
// them. The Layer may be destroyed from its receiver's callbacks, but not while another thread
// uses it.
class COLLAB_API Layer
{
public:
    explicit Layer(LayerOptions options);
    // Stops the layer (see stop) and frees it; from a callback, the layer finishes stopping on a
    // thread of its own once the callback has returned.
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Opens the endpoints, serves the Contact object and walks the peers, as collab-node starts;
    // peers that do not answer are reported and skipped. Throws LayerError when the layer cannot
    // start, is running or starting already, is called from a callback of the layer, or was
    // stopped while it started. A start after a stop begins with no contacts. While it runs,
    // running() is false, contacts() tells of the previous start and sends reach nobody.
    void start();
    // Destroys the layer's communicator: calls in flight end, and the endpoints close; returns
    // once that is done. From one of the receiver's callbacks it returns at once instead, the
    // communicator being destroyed on a thread of the layer's own once the callback has returned
    // (the next start, or a stop from another thread, waits for it). While start() runs, it makes
    // that start stop the layer before it returns. Does nothing when not running.
    void stop();
    // True from the end of a start that succeeded until a stop.
    bool running() const;

    int ownId() const;
    std::string ownHost() const;
    // The port the layer listens on once started (the one the system picked for port 0).
    int ownPort() const;

    // Each send starts its call on every contact and returns without waiting for replies; a
    // send before start or after stop reaches nobody.
    void sendDouble(double value, int tag);
    void sendInt(int value, int tag);
    void sendString(const std::string& value, int tag);
    void sendMatrix(const Matrix& matrix, int tag);

    // Waits until every call started has ended; false if some are still in flight after `most`.
    bool waitForCalls(std::chrono::milliseconds most) const;

    // The contacts in the order they joined, each once, with their health.
    std::vector<ContactHealth> contacts() const;

private:
    struct Core;
    std::unique_ptr<Core> _core;
};

}
