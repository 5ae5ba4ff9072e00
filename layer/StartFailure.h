// Why a start failed, as one line with its kind and subject: the node's standard error and an
// application's LayerError say it alike.

#pragma once

#include "collab/Errors.h"

#include <exception>
#include <string>

namespace collab
{

class CollabLayer;

// How the line names what the layer was started with: the node's local.cfg of its working
// directory and its ICE_CONFIG, or the files an application gave.
struct StartNames
{
    // The local.cfg read, as the line names it ("local.cfg in /srv/node"), and its path.
    std::string configFile;
    std::string configPath;
    // Where the layer's own host and port are set: "the host line of local.cfg", "local.cfg".
    std::string hostSetting;
    std::string portSetting;
    // The source of the Ice settings, as "Ice.Admin.Endpoints in ..." names it.
    std::string settings;
    // Where the IceSSL.* settings are, as a failed TLS set-up names it.
    std::string tlsSettings;
    // Said of a settings file that cannot be read: where it was named, and what to do.
    std::string settingsFileOrigin;
    std::string settingsFileAdvice;
    // What to do about a file of Ice.StdOut or Ice.StdErr that cannot be opened; empty: correct
    // the setting in `settings`, or let the node's user write the file.
    std::string redirectAdvice;
};

struct StartFailure
{
    ErrorKind kind = ErrorKind::Other;
    // The file or setting at fault, or empty.
    std::string subject;
    // One line without a line break: what is wrong and what to do.
    std::string line;
};

// The failure of layer's start, by the stage it reached and the exception it threw.
StartFailure startFailureOf(const CollabLayer& layer, std::exception_ptr failure, const StartNames& names);

}
