// The node's own Ice settings, under those of ICE_CONFIG.

#pragma once

#include <Ice/Ice.h>

namespace collab
{

// Milliseconds after which a remote call, or opening its connection, gives up.
constexpr int callBoundMillis = 2000;

// Seconds after which an incoming connection that carried nothing is closed.
constexpr int idleConnectionSeconds = 30;

// The node's own Ice settings. Ice reads the file named by ICE_CONFIG over them, so each can
// be changed there. Under systemd, IceSSL.DefaultDir is the unit's credentials directory
// ($CREDENTIALS_DIRECTORY) when there is one.
std::shared_ptr<Ice::Properties> nodeDefaultProperties();

// When the settings open Ice's admin endpoint, makes Ice open it only when asked
// (Ice.Admin.DelayCreation, unless the settings set it) and returns true: the node then opens
// it right after making its communicator, so that a failure of the admin endpoint is told
// apart from one of the communicator. False when the admin endpoint stays closed.
bool delayAdminCreation(const std::shared_ptr<Ice::Properties>& properties);

}
