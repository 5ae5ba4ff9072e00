#include "collab/Layer.h"

#include "CollabLayer.h"

#include <mutex>
#include <set>

namespace collab
{

LayerError::LayerError(const std::string& what) : std::runtime_error(what) {}

LayerError::~LayerError() = default;

namespace
{

LayerSetup setupOf(const LayerOptions& options)
{
    LayerSetup setup;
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
    setup.settingsFromEnvironment = false;
    if(!options.settingsFile.empty())
    {
        setup.settingsFiles.push_back(options.settingsFile);
    }
    setup.properties = options.properties;
    // Values that nobody takes are dropped, not printed: the node's output is the node's.
    setup.receiver = options.receiver ? options.receiver : std::make_shared<Receiver>();
    return setup;
}

}

struct Layer::Core
{
    explicit Core(LayerOptions options) : options(std::move(options)) {}

    const LayerOptions options;
    mutable std::mutex mutex;
    // The layer of the latest start; a start after a stop makes a new one.
    std::shared_ptr<CollabLayer> layer;
    bool started = false;

    std::shared_ptr<CollabLayer> current() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return layer;
    }

    // The layer while it runs: what sends go through.
    std::shared_ptr<CollabLayer> running() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return started ? layer : nullptr;
    }
};

Layer::Layer(LayerOptions options) : _core(new Core(std::move(options))) {}

Layer::~Layer()
{
    stop();
}

void Layer::start()
{
    std::lock_guard<std::mutex> lock(_core->mutex);
    if(_core->started)
    {
        throw LayerError("the layer is running already");
    }
    auto fresh = std::make_shared<CollabLayer>(setupOf(_core->options));
    try
    {
        fresh->start();
    }
    catch(const std::exception& ex)
    {
        fresh->stop();
        throw LayerError(ex.what());
    }
    _core->layer = std::move(fresh);
    _core->started = true;
}

void Layer::stop()
{
    std::shared_ptr<CollabLayer> layer;
    {
        std::lock_guard<std::mutex> lock(_core->mutex);
        if(!_core->started)
        {
            return;
        }
        _core->started = false;
        layer = _core->layer;
    }
    layer->stop();
}

bool Layer::running() const
{
    std::lock_guard<std::mutex> lock(_core->mutex);
    return _core->started;
}

int Layer::ownId() const
{
    const auto layer = _core->current();
    return layer ? layer->ownId : _core->options.ownId;
}

const std::string& Layer::ownHost() const
{
    const auto layer = _core->current();
    return layer ? layer->ownHost : _core->options.ownHost;
}

int Layer::ownPort() const
{
    const auto layer = _core->current();
    return layer ? layer->listeningPort : _core->options.ownPort;
}

void Layer::sendDouble(double value, int tag)
{
    if(const auto layer = _core->running())
    {
        layer->sendDouble(value, tag);
    }
}

void Layer::sendInt(int value, int tag)
{
    if(const auto layer = _core->running())
    {
        layer->sendInt(value, tag);
    }
}

void Layer::sendString(const std::string& value, int tag)
{
    if(const auto layer = _core->running())
    {
        layer->sendString(value, tag);
    }
}

void Layer::sendMatrix(const Matrix& matrix, int tag)
{
    if(const auto layer = _core->running())
    {
        layer->sendMatrix(matrix, tag);
    }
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
        ContactHealth health;
        health.name = entry.stream->name();
        health.valuesSent = entry.stream->valuesSent();
        health.passedOver = entry.stream->passedOverInBackoff() + entry.stream->passedOverAtBound();
        health.inTrouble = entry.stream->inTrouble();
        result.push_back(std::move(health));
    }
    return result;
}

}
