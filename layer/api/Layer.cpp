#include "collab/Layer.h"

#include "CollabLayer.h"
#include "ContactsData.h"
#include "FailureText.h"
#include "LayerOptionsData.h"
#include "LogSinkOutput.h"
#include "MessageSize.h"
#include "Printable.h"
#include "SendLimit.h"
#include "SettingsFiles.h"
#include "StandardStreams.h"
#include "StartFailure.h"

#include <Ice/Ice.h>

#include "HostAddresses.h"

#include <mutex>
#include <set>
#include <thread>

namespace collab
{

namespace
{

// Threads that dispatch other members' calls to the application's callbacks, at most.
constexpr int dispatchThreadsAtMost = 16;

// The output of one start: the streams that every start prints on like the node, or the log
// sink, which is closed when that start's layer stops.
LayerSetup setupOf(const LayerOptions::Data& options, const std::shared_ptr<StandardStreams>& streams)
{
    LayerSetup setup;
    if(options.printLikeNode)
    {
        setup.streams = streams;
    }
    else
    {
        setup.streams = std::make_shared<LogSinkOutput>(options.logSink, options.leastSeverity, options.ownId);
    }
    setup.prepareProcess = options.prepareProcess;
    setup.configFile = options.configFile;
    if(options.configFile.empty())
    {
        // Given in code: taken as a local.cfg with these lines would be.
        setup.given.fileFound = true;
        setup.given.hostLineSeen = true;
        setup.given.fileState = ConfigFileState::Read;
        setup.given.ownId = options.ownId;
        setup.given.ownHost = options.ownHost;
        setup.given.ownPort = options.ownPort;
        for(const auto& peer : options.peers)
        {
            setup.given.peers.push_back(PeerEntry{peer.id, peer.port, peer.host});
        }
    }
    // The node prints what it receives on one stream, which a slow value would hold up for every
    // sender anyway; an application's callbacks get a thread per busy connection, so that one
    // slow callback holds up only its own sender (one connection's calls still come one at a
    // time, in order). The application's settings may say otherwise.
    setup.defaults.emplace("Ice.ThreadPool.Server.SizeMax", std::to_string(dispatchThreadsAtMost));
    // Ice would warn of such a line on standard error, which an application's layer leaves alone.
    setup.refuseLinesSettingNothing = true;
    setup.settingsFromEnvironment = options.readIceConfig;
    setup.settingsFiles = options.settingsFiles;
    setup.properties = options.properties;
    // The option is the layer's value of the node's setting, unless the application set that itself.
    setup.properties.emplace("Collab.OneEntryPerContact", options.oneEntryPerContact ? "1" : "0");
    // Values that nobody takes are dropped, not printed: the node's output is the node's.
    setup.receiver = options.receiver ? options.receiver : std::make_shared<Receiver>();
    return setup;
}

// How a failed start names the files and settings an application gave.
StartNames startNamesOf(const LayerOptions::Data& options)
{
    StartNames names;
    names.configFile = options.configFile;
    names.configPath = options.configFile;
    const bool inFile = !options.configFile.empty();
    names.hostSetting = inFile ? "the host line of " + options.configFile : std::string("the host of setIdentity");
    names.portSetting = inFile ? options.configFile : std::string("setIdentity");
    names.settings = "the layer's settings files and properties";
    names.tlsSettings = names.settings;
    names.settingsFileAdvice = "name a file that the application's user can read";
    return names;
}

}

// The identity and peers given in code, checked before anything is made: a host that is not a
// numeric address would otherwise go into the endpoints' text as it is.
void requireUsableIdentity(const LayerOptions::Data& options)
{
    if(!options.configFile.empty())
    {
        if(options.identityGiven || !options.peers.empty())
        {
            throw LayerError(ErrorKind::LocalConfig,
                             "the options give both a local.cfg (" + options.configFile +
                                 ") and an identity or peers in code: give one of them",
                             options.configFile);
        }
        return;
    }
    if(!options.identityGiven)
    {
        throw LayerError(ErrorKind::LocalConfig,
                         "the options give no identity: call setIdentity(id, host, port) or setConfigFile(path)");
    }
    const auto check = [](const char* call, const std::string& host, int port, int lowestPort)
    {
        if(!isNumericAddress(host))
        {
            throw LayerError(ErrorKind::Setting,
                             std::string(call) + " was given the host \"" + printable(host) +
                                 "\": give a numeric IPv4 or IPv6 address, such as 127.0.0.1 or ::1",
                             call);
        }
        if(port < lowestPort || port > 65535)
        {
            throw LayerError(ErrorKind::Setting,
                             std::string(call) + " was given the port " + std::to_string(port) + " for " + host +
                                 ": give a port from " + std::to_string(lowestPort) + " to 65535",
                             call);
        }
    };
    check("setIdentity", options.ownHost, options.ownPort, 0);
    for(const auto& peer : options.peers)
    {
        check("addPeer", peer.host, peer.port, 1);
    }
}

struct Layer::Core
{
    enum class State
    {
        Stopped,
        Starting,
        Running
    };

    explicit Core(const LayerOptions& options) : options(options.data()) {}
    ~Core();

    const LayerOptions::Data options;
    // The standard streams of every start when it prints like the node, let go of after the
    // layers that write to them; none otherwise, so that no writer thread runs.
    const std::shared_ptr<StandardStreams> streams = options.printLikeNode ? makeStandardStreams() : nullptr;
    mutable std::mutex mutex;
    // The layer of the latest start; a start after a stop makes a new one. Its own fields are
    // set before it is put here, and not changed after.
    std::shared_ptr<CollabLayer> layer;
    State state = State::Stopped;
    // A stop asked while a start runs, which that start carries out before it returns.
    bool stopWhileStarting = false;
    // Where the start in progress logs, closed by such a stop.
    std::shared_ptr<LayerOutput> startingOutput;
    // The layer that the start in progress makes, which such a stop aborts, and the thread that
    // runs that start.
    std::shared_ptr<CollabLayer> starting;
    std::thread::id startingThread;
    // Whether a start is in progress, until it has stopped what it made; a stop from another
    // thread waits for it to be false.
    bool startBusy = false;
    std::condition_variable startEnded;
    // Finishes a stop asked on one of the layer's own threads, which cannot wait there for the
    // dispatch it runs in; the next start, stop or the destructor waits for it.
    std::thread finishing;

    std::shared_ptr<CollabLayer> current() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return layer;
    }

    // The layer while it runs: what sends go through.
    std::shared_ptr<CollabLayer> running() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return state == State::Running ? layer : nullptr;
    }

    // A stop asked while a start runs: nothing of that start reaches the log sink any more, and
    // its communicator is destroyed, so that its walk ends at once. But on the threads that the
    // start itself waits for, the stop returns once the start has stopped what it made (within
    // 30 s: a start held up by a standard output that nobody reads is left to finish).
    void stopStart(const std::shared_ptr<LayerOutput>& output, const std::shared_ptr<CollabLayer>& started,
                   bool onStartingThread)
    {
        if(output)
        {
            output->close();
        }
        if(onStartingThread || (started && started->onOwnThread()) || (output && output->onOwnThread()))
        {
            return; // the start carries the stop out before it returns
        }
        if(started)
        {
            started->abort();
        }
        std::unique_lock<std::mutex> lock(mutex);
        startEnded.wait_for(lock, std::chrono::seconds(30), [this] { return !startBusy; });
    }

    // The thread finishing a stop, for a caller to wait for outside the lock; none on the
    // layer's own threads, for which it waits in turn.
    std::thread finished() { return layer && layer->onOwnThread() ? std::thread() : std::move(finishing); }
};

Layer::Core::~Core()
{
    if(finishing.joinable())
    {
        // Destroyed from one of the layer's callbacks: the thread lets go of the layer, and of
        // the streams after it, once the callback has returned.
        if(layer && layer->onOwnThread())
        {
            finishing.detach();
        }
        else
        {
            finishing.join();
        }
    }
}

Layer::Layer(const LayerOptions& options) : _core(new Core(options)) {}

Layer::~Layer()
{
    stop();
}

void Layer::start()
{
    std::thread finishing;
    {
        std::lock_guard<std::mutex> lock(_core->mutex);
        if(_core->state != Core::State::Stopped)
        {
            throw LayerError(ErrorKind::State, _core->state == Core::State::Running ? "the layer is running already"
                                                                                    : "the layer is starting already");
        }
        if(_core->layer && _core->layer->onOwnThread())
        {
            throw LayerError(ErrorKind::State, "the layer cannot start again from a callback of its previous start");
        }
        requireUsableIdentity(_core->options);
        _core->state = Core::State::Starting;
        _core->stopWhileStarting = false;
        _core->startBusy = true;
        _core->startingThread = std::this_thread::get_id();
        finishing = _core->finished();
    }
    if(finishing.joinable())
    {
        finishing.join();
    }
    // Neither the lock nor the layer of the previous start is held while this one starts, so
    // that the peer walk holds up no other call on the layer.
    std::shared_ptr<CollabLayer> fresh;
    try
    {
        LayerSetup setup = setupOf(_core->options, _core->streams);
        bool stoppedAlready = false;
        {
            std::lock_guard<std::mutex> lock(_core->mutex);
            _core->startingOutput = setup.streams;
            stoppedAlready = _core->stopWhileStarting;
        }
        if(stoppedAlready)
        {
            setup.streams->close();
        }
        fresh = std::make_shared<CollabLayer>(std::move(setup));
        {
            std::lock_guard<std::mutex> lock(_core->mutex);
            _core->starting = fresh;
            stoppedAlready = _core->stopWhileStarting;
        }
        if(stoppedAlready)
        {
            fresh->abort();
        }
        fresh->start();
    }
    catch(...)
    {
        const StartFailure failure =
            fresh ? startFailureOf(*fresh, std::current_exception(), startNamesOf(_core->options))
                  : StartFailure{ErrorKind::Other, std::string(), describeFailure(std::current_exception())};
        try
        {
            if(fresh)
            {
                fresh->stop();
            }
        }
        catch(...)
        {
        }
        bool stopped = false;
        {
            std::lock_guard<std::mutex> lock(_core->mutex);
            _core->state = Core::State::Stopped;
            _core->startingOutput.reset();
            _core->starting.reset();
            _core->startBusy = false;
            stopped = _core->stopWhileStarting;
        }
        _core->startEnded.notify_all();
        if(stopped)
        {
            // The stop ended the walk: what failed then is the stop's doing.
            throw LayerError(ErrorKind::State, "the layer was stopped while it started");
        }
        throw LayerError(failure.kind, failure.line, failure.subject);
    }
    std::shared_ptr<CollabLayer> previous; // let go of outside the lock
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(_core->mutex);
        previous = std::move(_core->layer);
        _core->layer = fresh;
        stopped = _core->stopWhileStarting;
        _core->state = stopped ? Core::State::Stopped : Core::State::Running;
        _core->startingOutput.reset();
        _core->starting.reset();
        _core->startBusy = stopped;
    }
    if(stopped)
    {
        fresh->stop();
        {
            std::lock_guard<std::mutex> lock(_core->mutex);
            _core->startBusy = false;
        }
        _core->startEnded.notify_all();
        throw LayerError(ErrorKind::State, "the layer was stopped while it started");
    }
}

void Layer::stop()
{
    std::shared_ptr<CollabLayer> layer;
    std::thread finishing;
    bool fromCallback = false;
    std::shared_ptr<LayerOutput> output; // of a start in progress
    std::shared_ptr<CollabLayer> starting;
    bool onStartingThread = false;
    bool duringStart = false;
    {
        std::lock_guard<std::mutex> lock(_core->mutex);
        switch(_core->state)
        {
        case Core::State::Starting:
            _core->stopWhileStarting = true;
            output = _core->startingOutput;
            starting = _core->starting;
            onStartingThread = _core->startingThread == std::this_thread::get_id();
            duringStart = true;
            break;
        case Core::State::Stopped:
            // A stop that a callback asked for may still be finishing.
            finishing = _core->finished();
            break;
        case Core::State::Running:
            _core->state = Core::State::Stopped;
            layer = _core->layer;
            if(layer->onOwnThread())
            {
                _core->finishing = std::thread([layer] { layer->stop(); });
                fromCallback = true;
            }
            break;
        }
    }
    if(duringStart)
    {
        _core->stopStart(output, starting, onStartingThread);
        return;
    }
    if(fromCallback)
    {
        // Nothing reaches the log sink once this returns, though the layer finishes stopping later.
        layer->streams().close();
        return;
    }
    if(finishing.joinable())
    {
        finishing.join();
    }
    if(layer)
    {
        layer->stop();
    }
}

bool Layer::running() const
{
    std::lock_guard<std::mutex> lock(_core->mutex);
    return _core->state == Core::State::Running;
}

int Layer::ownId() const
{
    const auto layer = _core->current();
    return layer ? layer->ownId : _core->options.ownId;
}

std::string Layer::ownHost() const
{
    const auto layer = _core->current();
    return layer ? layer->ownHost : _core->options.ownHost;
}

int Layer::ownPort() const
{
    const auto layer = _core->current();
    return layer ? layer->listeningPort : _core->options.ownPort;
}

namespace
{

SendResult resultOf(const SendCounts& counts)
{
    return SendResult(counts.started, counts.passedOver);
}

}

SendResult Layer::sendDouble(double value, int tag)
{
    const auto layer = _core->running();
    return layer ? resultOf(layer->sendDouble(value, tag)) : SendResult();
}

SendResult Layer::sendInt(int value, int tag)
{
    const auto layer = _core->running();
    return layer ? resultOf(layer->sendInt(value, tag)) : SendResult();
}

SendResult Layer::sendString(const std::string& value, int tag)
{
    const auto layer = _core->running();
    if(!layer)
    {
        return SendResult();
    }
    requireWithinMessageSizeMax(*layer, "receiveString", stringParamsBytes(value.size()),
                                {"a string", value.size(), "bytes"});
    return resultOf(layer->sendString(value, tag));
}

SendResult Layer::sendMatrix(const Matrix& matrix, int tag)
{
    const auto layer = _core->running();
    if(!layer)
    {
        return SendResult();
    }
    requireWithinMessageSizeMax(*layer, "receiveMatrix", matrixParamsBytes(matrix.size()),
                                {"a matrix", matrix.size(), "values"});
    return resultOf(layer->sendMatrix(matrix, tag));
}

bool Layer::waitForCalls(std::chrono::milliseconds most) const
{
    const auto layer = _core->current();
    return !layer || layer->waitForCalls(most);
}

std::vector<ContactHealth> Layer::contacts() const
{
    std::vector<ContactHealth> result;
    const auto layer = _core->current();
    if(!layer)
    {
        return result;
    }
    std::set<const ContactStream*> seen;
    for(const auto& entry : layer->contacts.snapshot())
    {
        if(!seen.insert(entry.stream.get()).second)
        {
            continue;
        }
        auto health = std::make_shared<ContactHealth::Data>();
        health->id = entry.stream->memberId();
        health->name = entry.stream->name();
        health->valuesSent = entry.stream->valuesSent();
        health->passedOver = entry.stream->passedOverInBackoff() + entry.stream->passedOverAtBound();
        health->valuesLost = entry.stream->valuesLost();
        health->inTrouble = entry.stream->inTrouble();
        result.emplace_back(std::move(health));
    }
    return result;
}

}
