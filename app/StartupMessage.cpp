// The one line that says why a start failed and what to do about it.

#include "StartupMessage.h"

#include "SettingsFiles.h"
#include "StartFailure.h"

namespace collab
{

namespace
{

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

}

std::string startupFailureMessage(const CollabLayer& layer, std::exception_ptr failure, const std::string& directory)
{
    StartNames names;
    names.configFile = "local.cfg in " + directory;
    names.configPath = directory + "/local.cfg";
    names.hostSetting = "the host line of local.cfg";
    names.portSetting = "local.cfg";
    names.settings = iceConfigText();
    names.tlsSettings = "the ICE_CONFIG file";
    names.settingsFileOrigin = " named by ICE_CONFIG";
    names.settingsFileAdvice = "correct ICE_CONFIG, or make the file one the node's user can read";
    return "collab-node: " + startFailureOf(layer, failure, names).line + "\n";
}

}
