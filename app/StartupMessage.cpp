// The one line that says why a start failed and what to do about it.

#include "StartupMessage.h"

#include "CollabLayer.h"
#include "ConfigReader.h"
#include "OwnAddress.h"
#include "SettingsError.h"
#include "SettingsFiles.h"

#include <cstring>

namespace collab
{

namespace
{

// Ice's text for an exception, without its source position and on one line.
std::string oneLine(const std::exception& ex)
{
    std::string text = ex.what();
    const auto marker = text.find(": ::");
    if(marker != std::string::npos)
    {
        text = text.substr(marker + 4);
    }
    for(auto& c : text)
    {
        if(c == '\n' || c == '\r')
        {
            c = ' ';
        }
    }
    return text;
}

const std::string prefix = "collab-node: ";

std::string configFileMessage(const ConfigFileError& ex, const std::string& directory)
{
    const std::string file = prefix + "local.cfg in " + directory;
    switch(ex.state)
    {
    case ConfigFileState::Missing:
        break;
    case ConfigFileState::Directory:
        return file + " is a directory, not a file: replace it with a file with a line host:ID:HOST:PORT and a line " +
               "ID:HOST:PORT for each peer\n";
    case ConfigFileState::NotRegular:
        return file + " is " + ex.fileKind + ", not a regular file, and is not read: replace it with a regular file\n";
    case ConfigFileState::Unreadable:
        return file + " cannot be read (" + std::strerror(ex.error) +
               "): let the user that runs the node read it, or write it anew\n";
    case ConfigFileState::Read:
        if(ex.hostLineBehindByteOrderMark)
        {
            return file + " has no host line: its first line starts with a UTF-8 byte-order mark, which makes it a " +
                   "peer line; save the file without the mark\n";
        }
        return file + " has no host line: add one of the form host:ID:HOST:PORT\n";
    }
    return prefix + "no local.cfg in " + directory +
           ": create it there with a line host:ID:HOST:PORT and a line ID:HOST:PORT for each peer\n";
}

// How the failure's settings file is named: the files of ICE_CONFIG.
std::string iceConfigText()
{
    std::string files;
    for(const auto& file : settingsFilesOfEnvironment())
    {
        files += (files.empty() ? "" : ", ") + file;
    }
    return files.empty() ? std::string("the ICE_CONFIG file") : "the ICE_CONFIG file " + files;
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

// Failures of the files that ICE_CONFIG names, of the communicator those settings make, and of
// the admin endpoint they open; empty for a failure of another stage.
std::string iceSettingsMessage(const CollabLayer& layer, std::exception_ptr failure)
{
    if(layer.stage != StartStage::IceSettings && layer.stage != StartStage::Communicator &&
       layer.stage != StartStage::Admin)
    {
        return std::string();
    }
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const SettingsFileError& ex)
    {
        return prefix + "the Ice settings file " + ex.path + " named by ICE_CONFIG " + ex.problem +
               ": correct ICE_CONFIG, or make the file one the node's user can read\n";
    }
    catch(const Ice::FileException& ex)
    {
        return prefix + "the Ice settings file " + ex.path + " named by ICE_CONFIG cannot be read (" +
               std::strerror(ex.error) + "): correct ICE_CONFIG, or make the file one the node's user can read\n";
    }
    catch(const std::exception& ex)
    {
        if(layer.stage != StartStage::Admin)
        {
            return prefix + "Ice cannot start with the settings of " + iceConfigText() + " (" + oneLine(ex) +
                   "): correct the setting it names there\n";
        }
    }
    catch(...)
    {
        return std::string();
    }
    const std::string endpoints = layer.properties ? layer.properties->getProperty("Ice.Admin.Endpoints") : "";
    const std::string setting = "Ice.Admin.Endpoints in " + iceConfigText();
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Ice::EndpointParseException& ex)
    {
        return prefix + "the admin endpoint \"" + endpoints + "\" does not parse (" + oneLine(ex) + "): correct " +
               setting + ", for example Ice.Admin.Endpoints=tcp -h 127.0.0.1 -p 4802\n";
    }
    catch(const Ice::SocketException& ex)
    {
        const std::string port = portOf(endpoints);
        if(ex.error == EADDRINUSE)
        {
            return prefix + "cannot open the admin endpoint \"" + endpoints + "\": port " +
                   (port.empty() ? std::string("?") : port) +
                   " is already in use; give each node on this machine its own admin port in " + setting + "\n";
        }
        return prefix + "cannot open the admin endpoint \"" + endpoints + "\" (" + oneLine(ex) + "): correct " +
               setting + "\n";
    }
    catch(const std::exception& ex)
    {
        return prefix + "cannot open the admin endpoint \"" + endpoints + "\" (" + oneLine(ex) + "): correct " +
               setting + "\n";
    }
}

}

std::string startupFailureMessage(const CollabLayer& layer, std::exception_ptr failure, const std::string& directory)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const ConfigFileError& ex)
    {
        return configFileMessage(ex, directory);
    }
    catch(const UnlistenableAddress& ex)
    {
        return prefix + "cannot listen on " + layer.ownHost + " port " + std::to_string(layer.ownPort) + " (" +
               ex.what() + "): check the host line of local.cfg names an address of this machine\n";
    }
    catch(...)
    {
    }
    if(!layer.configFound || !layer.hostLineSeen)
    {
        // A failure before local.cfg was taken in is put down to the file as its own error is.
        NodeConfig config;
        config.fileState = layer.configFound ? ConfigFileState::Read : ConfigFileState::Missing;
        return configFileMessage(ConfigFileError(config), directory);
    }
    const std::string settings = settingsFailureMessage(failure);
    if(!settings.empty())
    {
        return settings;
    }
    const std::string iceSettings = iceSettingsMessage(layer, failure);
    if(!iceSettings.empty())
    {
        return iceSettings;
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
            return prefix + "cannot listen on " + where +
                   ": the port is already in use; stop the program that holds it or choose another port in local.cfg\n";
        }
        return prefix + "cannot listen on " + where + " (" + oneLine(ex) +
               "): check the host line of local.cfg names an address of this machine\n";
    }
    catch(const Ice::Exception& ex)
    {
        return prefix + "cannot start on " + where + " (" + oneLine(ex) + "): check the host line of local.cfg\n";
    }
    catch(const std::exception& ex)
    {
        return prefix + "start-up failed: " + oneLine(ex) + "\n";
    }
    catch(...)
    {
        return prefix + "start-up failed for an unknown reason\n";
    }
}

std::string settingsFailureMessage(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const SettingsError& ex)
    {
        return std::string("collab-node: ") + ex.what() + "\n";
    }
    catch(const Ice::PluginInitializationException& ex)
    {
        std::string reason = ex.reason;
        for(auto& c : reason)
        {
            if(c == '\n' || c == '\r')
            {
                c = ' ';
            }
        }
        return "collab-node: cannot start with TLS (" + reason +
               "): check the IceSSL.* settings of the ICE_CONFIG file (certificate, key, authority)\n";
    }
    catch(...)
    {
    }
    return std::string();
}

}
