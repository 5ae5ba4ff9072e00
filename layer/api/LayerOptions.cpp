/*
 * Collects settings for the layer: every setter writes into one heap-held Data and returns the
 * same object, so calls can be chained. The setters store what they are given without checking it.
 * A copy gets its own Data, while moves swap the pointers, so both sides of a move still hold one.
 * The result is read through data().
 */
#include "LayerOptionsData.h"

namespace collab
{

LayerOptions::LayerOptions() : _data(new Data) {}

// The settings are duplicated, but a receiver already set is shared by both objects.
LayerOptions::LayerOptions(const LayerOptions& other) : _data(new Data(*other._data)) {}

LayerOptions::LayerOptions(LayerOptions&& other) : _data(new Data)
{
    // The source is left with the default Data made above, so it can be filled and read again.
    _data.swap(other._data);
}

LayerOptions& LayerOptions::operator=(const LayerOptions& other)
{
    if(this != &other)
    {
        *_data = *other._data;
    }
    return *this;
}

LayerOptions& LayerOptions::operator=(LayerOptions&& other) noexcept
{
    // The old settings pass to the source; moving an object onto itself changes nothing.
    _data.swap(other._data);
    return *this;
}

LayerOptions::~LayerOptions() = default;

LayerOptions& LayerOptions::setConfigFile(const std::string& path)
{
    _data->configFile = path;
    return *this;
}

LayerOptions& LayerOptions::setIdentity(int id, const std::string& host, int port)
{
    _data->identityGiven = true;
    _data->ownId = id;
    _data->ownHost = host;
    _data->ownPort = port;
    return *this;
}

LayerOptions& LayerOptions::addPeer(int id, const std::string& host, int port)
{
    _data->peers.push_back(Data::Peer{id, host, port});
    return *this;
}

LayerOptions& LayerOptions::addSettingsFile(const std::string& path)
{
    _data->settingsFiles.push_back(path);
    return *this;
}

LayerOptions& LayerOptions::setProperty(const std::string& name, const std::string& value)
{
    // A name set again replaces its earlier value, whereas peers and settings files accumulate,
    // duplicates included.
    _data->properties[name] = value;
    return *this;
}

LayerOptions& LayerOptions::readIceConfig(bool read)
{
    _data->readIceConfig = read;
    return *this;
}

LayerOptions& LayerOptions::setReceiver(std::shared_ptr<Receiver> receiver)
{
    _data->receiver = std::move(receiver);
    return *this;
}

LayerOptions& LayerOptions::setLogSink(LogSink sink, Severity least)
{
    _data->logSink = std::move(sink);
    _data->leastSeverity = least;
    return *this;
}

LayerOptions& LayerOptions::printLikeNode(bool print)
{
    _data->printLikeNode = print;
    return *this;
}

LayerOptions& LayerOptions::prepareProcess(bool prepare)
{
    _data->prepareProcess = prepare;
    return *this;
}

LayerOptions& LayerOptions::oneEntryPerContact(bool one)
{
    _data->oneEntryPerContact = one;
    return *this;
}

const LayerOptions::Data& LayerOptions::data() const noexcept
{
    return *_data;
}

}
