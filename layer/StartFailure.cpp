// Why a start failed, as one line with its kind and subject.

#include "StartFailure.h"

#include "CollabLayer.h"
#include "ConfigReader.h"
#include "FailureText.h"
#include "OwnAddress.h"
#include "Printable.h"
#include "SettingsError.h"
#include "SettingsFiles.h"

#include <Ice/Ice.h>

#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace collab
{

namespace
{

StartFailure configFileFailure(const ConfigFileError& ex, const StartNames& names)
{
    const std::string& file = names.configFile;
    const auto failure = [&names](std::string line) {
        return StartFailure{ErrorKind::LocalConfig, names.configPath, std::move(line)};
    };
    switch(ex.state)
    {
    case ConfigFileState::Missing:
        break;
    case ConfigFileState::Directory:
        return failure(file + " is a directory, not a file: replace it with a file with a line host:ID:HOST:PORT and " +
                       "a line ID:HOST:PORT for each peer");
    case ConfigFileState::NotRegular:
        return failure(file + " is " + ex.fileKind + ", not a regular file, and is not read: replace it with a " +
                       "regular file");
    case ConfigFileState::Unreadable:
        return failure(file + " cannot be read (" + std::strerror(ex.error) +
                       "): let the user that runs the node read it, or write it anew");
    case ConfigFileState::Read:
        if(ex.hostLineBehindByteOrderMark)
        {
            return failure(file + " has no host line: its first line starts with a UTF-8 byte-order mark, which " +
                           "makes it a peer line; save the file without the mark");
        }
        return failure(file + " has no host line: add one of the form host:ID:HOST:PORT");
    }
    return failure("no " + file +
                   ": create it there with a line host:ID:HOST:PORT and a line ID:HOST:PORT for each peer");
}

// Whether a socket of the type (SOCK_STREAM, SOCK_DGRAM) cannot be bound to the numeric host and
// port because the port is taken. A stream socket reuses the address, as Ice's acceptor does, so
// that only a listener holds the port.
bool portTaken(const std::string& host, int port, int type)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = type;
    addrinfo* found = nullptr;
    if(getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    {
        return false;
    }
    bool taken = false;
    const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if(fd >= 0)
    {
        const int on = 1;
        if(type == SOCK_STREAM)
        {
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        }
        taken = bind(fd, found->ai_addr, found->ai_addrlen) != 0 && errno == EADDRINUSE;
        close(fd);
    }
    freeaddrinfo(found);
    return taken;
}

// Which port of the adapter's is taken: an open group over TCP listens on TCP and UDP on the same
// port, and Ice opens the TCP one first, so a taken UDP port fails a start whose TCP port is free.
std::string takenPortText(const CollabLayer& layer)
{
    if(layer.group.transport != Transport::tcp || layer.group.closedGroup)
    {
        return "the port is already in use";
    }
    if(!portTaken(layer.ownHost, layer.ownPort, SOCK_STREAM) && portTaken(layer.ownHost, layer.ownPort, SOCK_DGRAM))
    {
        return "the UDP port is already in use (the node listens on TCP and UDP on this port)";
    }
    return "the TCP port is already in use";
}

// The port after "-p" in an endpoint text, or empty.
std::string portOf(const std::string& endpoints)
{
    const auto flag = endpoints.find("-p ");
    if(flag == std::string::npos)
    {
        return std::string();
    }
    const auto start = endpoints.find_first_not_of(' ', flag + 3);
    if(start == std::string::npos)
    {
        return std::string();
    }
    return endpoints.substr(start, endpoints.find_first_not_of("0123456789", start) - start);
}

StartFailure adminFailure(const CollabLayer& layer, std::exception_ptr failure, const StartNames& names)
{
    const std::string endpoints = layer.properties ? layer.properties->getProperty("Ice.Admin.Endpoints") : "";
    const std::string setting = "Ice.Admin.Endpoints in " + names.settings;
    const auto admin = [](std::string line) {
        return StartFailure{ErrorKind::Admin, "Ice.Admin.Endpoints", std::move(line)};
    };
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Ice::EndpointParseException& ex)
    {
        return admin("the admin endpoint \"" + endpoints + "\" does not parse (" + oneLine(ex) + "): correct " +
                     setting + ", for example Ice.Admin.Endpoints=tcp -h 127.0.0.1 -p 4902");
    }
    catch(const Ice::SocketException& ex)
    {
        const std::string port = portOf(endpoints);
        if(ex.error == EADDRINUSE)
        {
            return admin("cannot open the admin endpoint \"" + endpoints + "\": port " +
                         (port.empty() ? std::string("?") : port) +
                         " is already in use; give each node on this machine its own admin port in " + setting);
        }
        return admin("cannot open the admin endpoint \"" + endpoints + "\" (" + oneLine(ex) + "): correct " + setting);
    }
    catch(const std::exception& ex)
    {
        return admin("cannot open the admin endpoint \"" + endpoints + "\" (" + oneLine(ex) + "): correct " + setting);
    }
    catch(...)
    {
        return admin("cannot open the admin endpoint \"" + endpoints + "\": correct " + setting);
    }
}

// Failures of the Ice settings files, of the communicator those settings make, and of the
// admin endpoint they open; false for a failure of another stage.
bool iceSettingsFailure(const CollabLayer& layer, std::exception_ptr failure, const StartNames& names,
                        StartFailure& result)
{
    if(layer.stage == StartStage::Admin)
    {
        result = adminFailure(layer, failure, names);
        return true;
    }
    if(layer.stage != StartStage::IceSettings && layer.stage != StartStage::Communicator)
    {
        return false;
    }
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const SettingsLineError& ex)
    {
        result = {ErrorKind::SettingsFile, ex.path,
                  "the Ice settings file " + ex.path + names.settingsFileOrigin + " sets nothing on its line " +
                      std::to_string(ex.number) + " (\"" + printable(ex.text) +
                      "\"): write it as NAME=VALUE, or begin it with # to make it a comment"};
    }
    catch(const SettingsFileError& ex)
    {
        result = {ErrorKind::SettingsFile, ex.path,
                  "the Ice settings file " + ex.path + names.settingsFileOrigin + " " + ex.problem + ": " +
                      names.settingsFileAdvice};
    }
    catch(const RedirectFileError& ex)
    {
        result = {ErrorKind::Setting, ex.setting,
                  "cannot open " + ex.path + ", the file of " + ex.setting + " (" + std::strerror(ex.error) + "): " +
                      (names.redirectAdvice.empty() ? "correct " + ex.setting + " in " + names.settings +
                                                          ", or let the node's user write that file"
                                                    : names.redirectAdvice)};
    }
    catch(const Ice::FileException& ex)
    {
        result = {ErrorKind::SettingsFile, ex.path,
                  "the Ice settings file " + ex.path + names.settingsFileOrigin + " cannot be read (" +
                      std::strerror(ex.error) + "): " + names.settingsFileAdvice};
    }
    catch(const std::exception& ex)
    {
        result = {ErrorKind::Setting, std::string(),
                  "Ice cannot start with the settings of " + names.settings + " (" + oneLine(ex) +
                      "): correct the setting it names there"};
    }
    catch(...)
    {
        return false;
    }
    return true;
}

// A failure of the Collab.* or TLS settings; false for any other.
bool settingsFailure(std::exception_ptr failure, const StartNames& names, StartFailure& result)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const SettingsError& ex)
    {
        result = {ex.kind, ex.subject, ex.what()};
        return true;
    }
    catch(const Ice::PluginInitializationException& ex)
    {
        result = {ErrorKind::Tls, std::string(),
                  "cannot start with TLS (" + joinedLines(ex.reason) + "): check the IceSSL.* settings of " +
                      names.tlsSettings + " (certificate, key, authority)"};
        return true;
    }
    catch(...)
    {
    }
    return false;
}

}

StartFailure startFailureOf(const CollabLayer& layer, std::exception_ptr failure, const StartNames& names)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const ConfigFileError& ex)
    {
        return configFileFailure(ex, names);
    }
    catch(const UnlistenableAddress& ex)
    {
        return {ErrorKind::Listen, std::string(),
                "cannot listen on " + layer.ownHost + " port " + std::to_string(layer.ownPort) + " (" + ex.what() +
                    "): check " + names.hostSetting + " names an address of this machine"};
    }
    catch(...)
    {
    }
    StartFailure result;
    if(settingsFailure(failure, names, result))
    {
        return result;
    }
    if(layer.stage == StartStage::LocalConfig && (!layer.configFound || !layer.hostLineSeen))
    {
        // A failure before local.cfg was taken in is put down to the file as its own error is.
        NodeConfig config;
        config.fileState = layer.configFound ? ConfigFileState::Read : ConfigFileState::Missing;
        return configFileFailure(ConfigFileError(config), names);
    }
    if(iceSettingsFailure(layer, failure, names, result))
    {
        return result;
    }
    const std::string where = layer.ownHost + " port " + std::to_string(layer.ownPort);
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Ice::SocketException& ex)
    {
        if(ex.error == EADDRINUSE)
        {
            return {ErrorKind::AddressInUse, std::string(),
                    "cannot listen on " + where + ": " + takenPortText(layer) +
                        "; stop the program that holds it or choose another port in " + names.portSetting};
        }
        if(ex.error == EACCES && layer.ownPort > 0 && layer.ownPort < 1024)
        {
            return {ErrorKind::Listen, std::string(),
                    "cannot listen on " + where + " (" + oneLine(ex) +
                        "): a port below 1024 needs the capability "
                        "CAP_NET_BIND_SERVICE, which the service's unit grants; run the node so, or choose a port "
                        "from 1024 in " +
                        names.portSetting};
        }
        return {ErrorKind::Listen, std::string(),
                "cannot listen on " + where + " (" + oneLine(ex) + "): check " + names.hostSetting +
                    " names an address of this machine"};
    }
    catch(const Ice::Exception& ex)
    {
        return {layer.stage == StartStage::Adapter ? ErrorKind::Listen : ErrorKind::Other, std::string(),
                "cannot start on " + where + " (" + oneLine(ex) + "): check " + names.hostSetting};
    }
    catch(const std::exception& ex)
    {
        return {ErrorKind::Other, std::string(), "start-up failed: " + oneLine(ex)};
    }
    catch(...)
    {
        return {ErrorKind::Other, std::string(), "start-up failed for an unknown reason"};
    }
}

}
