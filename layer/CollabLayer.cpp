// The layer's start-up, which wires its parts together, and its sends.

#include "CollabLayer.h"

#include "AnnouncementRefusal.h"
#include "Broadcast.h"
#include "ConfigReader.h"
#include "ContactI.h"
#include "CountsAdmin.h"
#include "FileLimit.h"
#include "GroupPolicy.h"
#include "GroupSetup.h"
#include "GuardedReceiver.h"
#include "HandshakeLogger.h"
#include "LocatorRegistration.h"
#include "MemberIds.h"
#include "MessageSize.h"
#include "ModeLine.h"
#include "NodeProperties.h"
#include "OwnAddress.h"
#include "PeerWalk.h"
#include "Printable.h"
#include "PrintingReceiver.h"
#include "PropertyIdentity.h"
#include "SettingsError.h"
#include "SettingsFiles.h"
#include "SettingsWarnings.h"
#include "StandardStreams.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace collab
{

namespace
{
// The reason of an event that has none.
const std::string noReason;
}

namespace
{

// Ice fills state of the process's own, unguarded, the first time a communicator is made (the
// redirection of the standard streams) and an object adapter is made (the names of an adapter's
// properties, which it checks): layers that start together make theirs one after the other.
template <typename Make> auto oneAtATime(Make make)
{
    static std::mutex making;
    std::lock_guard<std::mutex> lock(making);
    return make();
}

// The path resolved from the root, or as it is when it cannot be.
std::string absolutePath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : path;
    std::free(resolved);
    if(!resolved && !path.empty() && path[0] != '/')
    {
        char buffer[4096];
        if(::getcwd(buffer, sizeof buffer))
        {
            out = std::string(buffer) + "/" + path;
        }
    }
    return out;
}

// The port the adapter's first endpoint is bound to.
int boundPort(const std::shared_ptr<Ice::ObjectAdapter>& adapter)
{
    for(const auto& endpoint : adapter->getEndpoints())
    {
        for(auto info = endpoint->getInfo(); info; info = info->underlying)
        {
            if(auto ip = std::dynamic_pointer_cast<Ice::IPEndpointInfo>(info))
            {
                return ip->port;
            }
        }
    }
    return 0;
}

}

CollabLayer::CollabLayer(LayerSetup setup)
    : _streams(setup.streams ? setup.streams : std::shared_ptr<LayerOutput>(makeStandardStreams())),
      contacts(_streams->reports(),
               [this](const ContactStream& stream, const TroubleChange& change)
               {
                   if(change.kind == TroubleChange::Kind::Began)
                   {
                       _receiver->memberEvent(MemberEvent(MemberEvent::Kind::InTrouble, stream.memberId(),
                                                          stream.name(), change.reason, 0));
                   }
                   else if(change.kind == TroubleChange::Kind::Ended)
                   {
                       _receiver->memberEvent(MemberEvent(MemberEvent::Kind::AnswersAgain, stream.memberId(),
                                                          stream.name(), noReason, change.passedOver));
                   }
               }),
      _setup(std::move(setup)), _servantReports(_streams->reports()),
      _guarded(_setup.receiver ? std::make_shared<GuardedReceiver>(_setup.receiver, _streams->reports()) : nullptr),
      _receiver(_guarded ? std::shared_ptr<Receiver>(_guarded) : std::make_shared<PrintingReceiver>(*_streams, _policy))
{
}

CollabLayer::~CollabLayer()
{
    if(_keepStreams)
    {
        _streams->drainReports(std::chrono::seconds(2));
        return;
    }
    try
    {
        stop();
    }
    catch(...)
    {
    }
}

CollabLayer& CollabLayer::instance()
{
    static CollabLayer& layer = []() -> CollabLayer&
    {
        LayerSetup setup;
        setup.streams = std::shared_ptr<StandardStreams>(new StandardStreams, [](StandardStreams*) {});
        setup.tellsMode = true;
        static CollabLayer node{std::move(setup)};
        node._keepStreams = true;
        return node;
    }();
    return layer;
}

std::shared_ptr<Ice::Properties> CollabLayer::defaultProperties() const
{
    auto properties = nodeDefaultProperties();
    for(const auto& property : _setup.defaults)
    {
        properties->setProperty(property.first, property.second);
    }
    return properties;
}

std::shared_ptr<Ice::Properties> CollabLayer::makeProperties() const
{
    std::shared_ptr<Ice::Properties> properties;
    if(_setup.settingsFromEnvironment)
    {
        int argc = 0;
        char empty[] = "";
        char* argv[] = {empty, nullptr};
        // Ice reads the files that ICE_CONFIG names over the defaults.
        properties = Ice::createProperties(argc, argv, defaultProperties());
    }
    else
    {
        properties = defaultProperties();
        // Ice::initialize reads the files of ICE_CONFIG too, unless Ice.Config is set; nothing
        // else reads its value.
        properties->setProperty("Ice.Config", "0");
    }
    for(const auto& file : _setup.settingsFiles)
    {
        properties->load(file);
    }
    for(const auto& property : _setup.properties)
    {
        properties->setProperty(property.first, property.second);
    }
    return properties;
}

std::vector<std::string> CollabLayer::unreadSettingsWarnings() const
{
    std::vector<std::string> lines;
    if(!_setup.settingsFromEnvironment || _setup.configFile.empty())
    {
        return lines;
    }
    const auto slash = _setup.configFile.rfind('/');
    const std::string directory = absolutePath(slash == std::string::npos ? "."
                                               : slash == 0               ? "/"
                                                                          : _setup.configFile.substr(0, slash));
    auto read = settingsFilesOfEnvironment();
    read.insert(read.end(), _setup.settingsFiles.begin(), _setup.settingsFiles.end());
    for(const auto& name : unreadSettingsFiles(directory, read))
    {
        lines.push_back(unreadSettingsFileWarning(directory, name));
    }
    return lines;
}

NodeConfig CollabLayer::readIdentity()
{
    identityFromSettings = givesIdentity(properties);
    if(!identityFromSettings)
    {
        return _setup.configFile.empty() ? _setup.given : readConfigFile(_setup.configFile);
    }
    struct stat file
    {
    };
    if(_setup.configFile.empty() || ::lstat(_setup.configFile.c_str(), &file) == 0)
    {
        const std::string other = _setup.configFile.empty() ? "an identity given in code"
                                                            : printable(absolutePath(_setup.configFile)) + " exists";
        throw SettingsError(ErrorKind::Setting, "Collab.Self",
                            "the settings give the node's identity (Collab.Self, Collab.Peer.ID) and " + other +
                                " too: give the identity and the peers in one place, and remove the other");
    }
    return identityFromProperties(properties);
}

void CollabLayer::applyConfig(const NodeConfig& config)
{
    ownId = config.ownId;
    ownPort = config.ownPort;
    ownHost = config.ownHost;
    peers = config.peers;
    _streams->identify(ownId);
    configFound = config.fileFound;
    hostLineSeen = config.hostLineSeen;
}

std::string CollabLayer::modeText(int port) const
{
    if(!_setup.tellsMode)
    {
        return std::string();
    }
    ModeFacts facts;
    facts.ownId = ownId;
    facts.ownHost = ownHost;
    facts.ownPort = port;
    if(_setup.settingsFromEnvironment)
    {
        for(const auto& file : settingsFilesOfEnvironment())
        {
            facts.iceConfig += (facts.iceConfig.empty() ? "" : ",") + file;
        }
    }
    for(const auto& file : _setup.settingsFiles)
    {
        facts.commandLineConfig += (facts.commandLineConfig.empty() ? "" : ",") + file;
    }
    facts.identityFromSettings = identityFromSettings;
    facts.group = group;
    facts.adminEndpoint = adminEndpointOf(*properties);
    return modeLine(facts, _checkOnly);
}

void CollabLayer::useCommandLine(std::vector<std::string> settingsFiles, std::map<std::string, std::string> properties)
{
    _setup.settingsFiles = std::move(settingsFiles);
    _setup.properties = std::move(properties);
}

bool CollabLayer::shutDownFromOutside() const
{
    try
    {
        return communicator && communicator->isShutdown();
    }
    catch(const Ice::CommunicatorDestroyedException&)
    {
        return false;
    }
}

void CollabLayer::check()
{
    _checkOnly = true;
    start();
}

void CollabLayer::reportAll(const std::vector<std::string>& lines)
{
    for(const auto& line : lines)
    {
        if(!line.empty())
        {
            _streams->report(line);
        }
    }
}

void CollabLayer::endCheck(bool openAdmin, std::vector<std::string> warnings)
{
    // The endpoints a start would open are parsed, not opened; their hosts must be this machine's.
    stage = StartStage::Admin;
    if(openAdmin)
    {
        const auto admin = communicator->stringToProxy("admin:" + properties->getProperty("Ice.Admin.Endpoints"));
        for(const auto& endpoint : admin->ice_getEndpoints())
        {
            for(auto info = endpoint->getInfo(); info; info = info->underlying)
            {
                if(auto ip = std::dynamic_pointer_cast<Ice::IPEndpointInfo>(info))
                {
                    requireAddressOfThisMachine(ip->host);
                }
            }
        }
    }
    stage = StartStage::Adapter;
    communicator->stringToProxy("contact:" + listenEndpoints(group.transport, group.closedGroup, ownHost, ownPort));
    requireAddressOfThisMachine(ownHost);
    if(ownPort == 0 && !_setup.configFile.empty())
    {
        warnings.push_back(listenPortWarning(ownHost, 0));
    }
    warnings.push_back(modeText(ownPort));
    reportAll(warnings);
}

void CollabLayer::start()
{
    if(_setup.prepareProcess)
    {
        prepareStandardStreams();
        raiseFileLimit();
    }
    else
    {
        guardStandardDescriptors();
    }
    // Warnings are written once the node listens, so that a failed start keeps its one line.
    std::vector<std::string> warnings;
    identityFromSettings = false;
    stage = StartStage::IceSettings;
    if(_setup.settingsFromEnvironment)
    {
        requireReadableSettingsFiles();
        if(_setup.refuseLinesSettingNothing)
        {
            requireSettingLines(settingsFilesOfEnvironment());
        }
    }
    requireReadableSettingsFiles(_setup.settingsFiles);
    if(_setup.refuseLinesSettingNothing)
    {
        requireSettingLines(_setup.settingsFiles);
    }

    Ice::InitializationData init;
    int argc = 0;
    char empty[] = "";
    char* argv[] = {empty, nullptr};
    // The settings files read over the defaults here already, so that the Collab.* settings
    // decide the identity and the transport before the communicator is made.
    init.properties = makeProperties();
    properties = init.properties;

    // Ice points the whole process's standard streams at these files, for good: a layer that may
    // not change the process's state refuses them.
    if(!_setup.prepareProcess)
    {
        for(const auto& redirect : {std::make_pair("Ice.StdOut", "output"), std::make_pair("Ice.StdErr", "error")})
        {
            if(!properties->getProperty(redirect.first).empty())
            {
                throw SettingsError(ErrorKind::Setting, redirect.first,
                                    std::string(redirect.first) + " would point the whole process's standard " +
                                        redirect.second +
                                        " at its file, also after the layer: remove it from the layer's settings, "
                                        "or ask for it with prepareProcess(true)");
            }
        }
    }
    // Opened here, and closed before Ice opens them again when it is left to Ice (a check, a
    // library's layer): a file made only to see that it can be is gone by then.
    {
        RedirectFiles redirects(properties->getProperty("Ice.StdOut"), properties->getProperty("Ice.StdErr"));
        // The node's own streams go to the files of Ice.StdOut and Ice.StdErr from here on, its
        // failure lines among them, instead of Ice pointing them there only as it makes the
        // communicator; a check writes where it was run.
        if(_setup.prepareProcess && !_checkOnly &&
           !(properties->getProperty("Ice.StdOut").empty() && properties->getProperty("Ice.StdErr").empty()))
        {
            redirects.redirect();
            if(!properties->getProperty("Ice.StdErr").empty())
            {
                _streams->standardErrorMoved();
            }
            properties->setProperty("Ice.StdOut", "");
            properties->setProperty("Ice.StdErr", "");
        }
    }

    stage = StartStage::LocalConfig;
    {
        const NodeConfig config = readIdentity();
        applyConfig(config);
        requireUsable(config);
        warnings = peerLineWarnings(config);
    }
    requireListenable(ownHost);

    stage = StartStage::IceSettings;
    messageSizeMax = messageSizeMaxBytes(*properties);
    const GroupSettings settings = applyGroupSettings(init.properties, _policy, ownHost, peers, _streams->reports());
    group = settings;
    for(auto& line : iceSettingsWarnings(init.properties, settings.transport))
    {
        warnings.push_back(std::move(line));
    }
    for(auto& line : unreadSettingsWarnings())
    {
        warnings.push_back(std::move(line));
    }
    // Ice's messages go where the reports go, but for its warnings of the announcements that the
    // servant refused and reported itself; a TLS node also reports the incoming handshakes that fail.
    init.logger = watchHandshakes(_streams->iceLogger(isRefusedAnnouncementWarning), init.properties,
                                  settings.transport == Transport::ssl, _streams->reports());
    init.threadStart = [threads = _threads]
    {
        std::lock_guard<std::mutex> lock(threads->mutex);
        threads->ids.insert(std::this_thread::get_id());
    };
    init.threadStop = [threads = _threads]
    {
        std::lock_guard<std::mutex> lock(threads->mutex);
        threads->ids.erase(std::this_thread::get_id());
    };
    const bool openAdmin = delayAdminCreation(init.properties);
    if(_checkOnly)
    {
        // A check opens no admin endpoint, whatever Ice.Admin.DelayCreation says, and writes its
        // lines where it was run, not into the files of a running node (their files were tried).
        init.properties->setProperty("Ice.Admin.DelayCreation", "1");
        init.properties->setProperty("Ice.StdOut", "");
        init.properties->setProperty("Ice.StdErr", "");
    }
    stage = StartStage::Communicator;
    {
        auto made = oneAtATime([&] { return Ice::initialize(argc, argv, init); });
        bool aborted = false;
        {
            std::lock_guard<std::mutex> lock(_abortMutex);
            communicator = made;
            aborted = _aborted;
        }
        if(aborted)
        {
            made->destroy();
            throw Ice::CommunicatorDestroyedException(__FILE__, __LINE__);
        }
    }
    if(_checkOnly)
    {
        endCheck(openAdmin, std::move(warnings));
        return;
    }
    // Served only when ICE_CONFIG turns Ice's admin facility on and lets this facet through.
    communicator->addAdminFacet(std::make_shared<CountsAdmin>(contacts, _policy), countsFacetName);
    // Under IceGrid the member registers with the registry as it starts; when the registry cannot
    // be reached, it starts without it and registers once the registry answers.
    const std::string serverId = properties->getProperty("Ice.Admin.ServerId");
    const auto locator = serverId.empty() ? nullptr : communicator->getDefaultLocator();
    std::shared_ptr<Ice::ProcessPrx> processToRegister;
    std::string registryFailure;
    if(openAdmin)
    {
        stage = StartStage::Admin;
        try
        {
            communicator->getAdmin();
        }
        catch(const Ice::LocalException& ex)
        {
            if(!locator || !registryUnreachable(ex))
            {
                throw;
            }
            // The admin facility listens; only its registration failed, which this call does not repeat.
            processToRegister = Ice::uncheckedCast<Ice::ProcessPrx>(communicator->getAdmin()->ice_facet("Process"));
            registryFailure = ex.ice_id();
        }
    }

    stage = StartStage::Adapter;

    auto servant = std::make_shared<ContactI>(contacts, _policy, _servantReports, _receiver,
                                              std::make_shared<MemberIds>(communicator, peers, settings.transport));
    auto adapter = oneAtATime(
        [&]
        {
            return communicator->createObjectAdapterWithEndpoints(
                "MIRVEK.Collab", listenEndpoints(settings.transport, settings.closedGroup, ownHost, ownPort));
        });
    adapter->add(servant, Ice::stringToIdentity("contact"));
    servant.reset();
    std::shared_ptr<Ice::ObjectAdapter> adapterToRegister;
    try
    {
        adapter->activate();
    }
    catch(const Ice::LocalException& ex)
    {
        if(!locator || !adapter->getLocator() || !registryUnreachable(ex))
        {
            throw;
        }
        // Its endpoints could not be published: it listens without its locator until they can.
        adapter->setLocator(nullptr);
        adapter->activate();
        adapterToRegister = adapter;
        registryFailure = ex.ice_id();
    }
    if(adapterToRegister || processToRegister)
    {
        warnings.push_back("collab-node: warning: the IceGrid registry cannot be reached (" +
                           registryFailure.substr(registryFailure.rfind(':') + 1) +
                           "): the member runs without it, and registers with it once it answers\n");
        _registration = std::make_unique<LocatorRegistration>(locator, adapterToRegister, serverId, processToRegister,
                                                              _streams->reports(), std::chrono::seconds(2));
    }
    listeningPort = ownPort == 0 ? boundPort(adapter) : ownPort;
    // Port 0 in local.cfg is most likely a mistake; given in code, it asks for a port the system picks.
    if(ownPort == 0 && !_setup.configFile.empty())
    {
        warnings.push_back(listenPortWarning(ownHost, listeningPort));
    }
    warnings.push_back(modeText(listeningPort));
    reportAll(warnings);
    stage = StartStage::Peers;

    // Direct whatever the adapter's settings: with an adapter id (as a deployment's descriptor may
    // give it) createProxy would make an indirect proxy, which peers without a locator cannot reach.
    auto own =
        Ice::uncheckedCast<mirvek::net::ContactPrx>(adapter->createDirectProxy(Ice::stringToIdentity("contact")));
    // Under Collab.OneEntryPerContact a peer that announced itself before its turn came (both
    // reached each other at start) already has the entry its turn adds; a peer listed again
    // adds its entry as always.
    std::set<std::string> walked;
    reachPeers(
        communicator, own, peers, ownId, settings.transport, settings.closedGroup,
        [this, &walked, oneEntry = settings.oneEntryPerContact](const PeerEntry& peer,
                                                                const mirvek::net::ContactPrxPtr& contact)
        {
            std::shared_ptr<ContactStream> stream;
            if(oneEntry && walked.insert(contact->ice_toString()).second)
            {
                if(contacts.appendNewContact(contact))
                {
                    stream = contacts.streamOf(contact);
                }
            }
            else
            {
                stream = contacts.append(contact);
            }
            if(stream)
            {
                stream->learnMemberId(peer.id);
                _receiver->memberEvent(MemberEvent(MemberEvent::Kind::Reached, peer.id, stream->name(), noReason, 0));
            }
            else if(const auto listed = contacts.streamOf(contact))
            {
                // It announced itself before its turn came: its entry learns the id it is configured with.
                listed->learnMemberId(peer.id);
            }
        },
        *_streams);
}

void CollabLayer::stop()
{
    if(_registration)
    {
        _registration->stop();
    }
    if(communicator)
    {
        communicator->destroy();
    }
    _registration.reset();
    if(_guarded)
    {
        _guarded->reportCount();
    }
    _streams->finish();
}

void CollabLayer::abort()
{
    std::shared_ptr<Ice::Communicator> made;
    {
        std::lock_guard<std::mutex> lock(_abortMutex);
        _aborted = true;
        made = communicator;
    }
    if(made)
    {
        made->destroy();
    }
}

bool CollabLayer::onOwnThread() const
{
    if(_streams->onOwnThread())
    {
        return true;
    }
    std::lock_guard<std::mutex> lock(_threads->mutex);
    return _threads->ids.count(std::this_thread::get_id()) > 0;
}

bool CollabLayer::waitForCalls(std::chrono::milliseconds most) const
{
    return contacts.waitForCalls(most);
}

SendCounts CollabLayer::sendDouble(double value, int tag)
{
    const int senderId = ownId;
    return broadcast(
        contacts, [=](const mirvek::net::ContactPrxPtr& contact, CallSucceeded ok, CallFailed failed, CallSent sent)
        { contact->receiveDoubleAsync(value, tag, senderId, std::move(ok), std::move(failed), std::move(sent)); });
}

SendCounts CollabLayer::sendString(const std::string& value, int tag)
{
    const int senderId = ownId;
    return broadcast(contacts, [=](const mirvek::net::ContactPrxPtr& contact, const CallSucceeded& ok,
                                   const CallFailed& failed, const CallSent& sent)
                     { contact->receiveStringAsync(value, tag, senderId, ok, failed, sent); });
}

SendCounts CollabLayer::sendMatrix(const std::vector<double>& matrix, int tag)
{
    const int senderId = ownId;
    return broadcast(contacts, [=](const mirvek::net::ContactPrxPtr& contact, const CallSucceeded& ok,
                                   const CallFailed& failed, const CallSent& sent)
                     { contact->receiveMatrixAsync(matrix, tag, senderId, ok, failed, sent); });
}

SendCounts CollabLayer::sendInt(int value, int tag)
{
    const int senderId = ownId;
    return broadcast(
        contacts, [=](const mirvek::net::ContactPrxPtr& contact, CallSucceeded ok, CallFailed failed, CallSent sent)
        { contact->receiveIntAsync(value, tag, senderId, std::move(ok), std::move(failed), std::move(sent)); });
}

}
