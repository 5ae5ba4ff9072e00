// The one line that says why a start failed and what to do about it.

#include "StartupMessage.h"

#include "CollabLayer.h"

#include "SettingsFiles.h"
#include "StartFailure.h"

#include <algorithm>

namespace collab
{

namespace
{

std::string joined(const std::vector<std::string>& files)
{
    std::string text;
    for(const auto& file : files)
    {
        text += (text.empty() ? "" : ", ") + file;
    }
    return text;
}

// How the failure's settings files are named: those of ICE_CONFIG, then those of --Ice.Config.
std::string settingsText(const std::vector<std::string>& commandLineFiles)
{
    const std::string environment = joined(settingsFilesOfEnvironment());
    std::string text = environment.empty() ? std::string() : "the ICE_CONFIG file " + environment;
    if(!commandLineFiles.empty())
    {
        text += (text.empty() ? "" : " and ") + std::string("the --Ice.Config file ") + joined(commandLineFiles);
    }
    return text.empty() ? std::string("the ICE_CONFIG file") : text;
}

// Whether the failure is that of a settings file named on the command line.
bool failedFileOfCommandLine(std::exception_ptr failure, const std::vector<std::string>& commandLineFiles)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const SettingsFileError& ex)
    {
        return std::find(commandLineFiles.begin(), commandLineFiles.end(), ex.path) != commandLineFiles.end();
    }
    catch(...)
    {
        return false;
    }
}

}

std::string startupFailureMessage(const CollabLayer& layer, std::exception_ptr failure, const std::string& directory,
                                  const std::vector<std::string>& commandLineFiles)
{
    StartNames names;
    names.configFile = "local.cfg in " + directory;
    names.configPath = directory + "/local.cfg";
    names.hostSetting = layer.identityFromSettings ? "Collab.Self" : "the host line of local.cfg";
    names.portSetting = layer.identityFromSettings ? "Collab.Self" : "local.cfg";
    names.settings = settingsText(commandLineFiles);
    // IceGrid writes a member's settings file anew from the application's descriptor at each
    // start: a change belongs in the descriptor.
    if(layer.properties && !layer.properties->getProperty("Ice.Admin.ServerId").empty())
    {
        names.settings = "the IceGrid application's descriptor of server " +
                         layer.properties->getProperty("Ice.Admin.ServerId") + " (IceGrid writes it to " +
                         names.settings + ")";
        names.redirectAdvice = "IceGrid sets it from IceGrid.Node.Output of the icegridnode: let the user the member "
                               "runs as (the descriptor's member.user) write that directory, then enable the server";
        if(layer.identityFromSettings)
        {
            names.hostSetting = names.portSetting = "Collab.Self (the host and port of the server's instance in the "
                                                    "IceGrid application's descriptor)";
        }
    }
    names.tlsSettings = commandLineFiles.empty() ? "the ICE_CONFIG file" : "the settings files";
    if(failedFileOfCommandLine(failure, commandLineFiles))
    {
        names.settingsFileOrigin = " named by --Ice.Config";
        names.settingsFileAdvice = "correct --Ice.Config, or make the file one the node's user can read";
    }
    else
    {
        names.settingsFileOrigin = " named by ICE_CONFIG";
        names.settingsFileAdvice = "correct ICE_CONFIG, or make the file one the node's user can read";
    }
    return "collab-node: " + startFailureOf(layer, failure, names).line + "\n";
}

}
