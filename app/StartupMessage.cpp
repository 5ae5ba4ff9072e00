#include "StartupMessage.h"

#include "CollabLayer.h"
#include "ConfigReader.h"
#include "OwnAddress.h"
#include "SettingsError.h"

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
    if(!layer.configFound)
    {
        return prefix + "no local.cfg in " + directory +
               ": create it there with a line host:ID:HOST:PORT and a line ID:HOST:PORT for each peer\n";
    }
    if(!layer.hostLineSeen)
    {
        return prefix + "local.cfg in " + directory + " has no host line: add one of the form host:ID:HOST:PORT\n";
    }
    const std::string settings = settingsFailureMessage(failure);
    if(!settings.empty())
    {
        return settings;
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
