#pragma once

#include "Export.h"
#include "Log.h"
#include "Receiver.h"

#include <functional>
#include <memory>
#include <string>

namespace collab
{

/// How an application's layer is set up. Every setter returns the options, so that they chain:
///
///     collab::LayerOptions options;
///     options.setIdentity(1, "127.0.0.1", 10001).addPeer(2, "127.0.0.1", 10002).setLogSink(sink);
///
/// Options are copied into a Layer when it is made; changing them afterwards changes no layer.
class COLLAB_API LayerOptions
{
public:
    LayerOptions();
    ///@{
    /// Options copy and move as values.
    LayerOptions(const LayerOptions& other);
    LayerOptions(LayerOptions&& other);
    LayerOptions& operator=(const LayerOptions& other);
    LayerOptions& operator=(LayerOptions&& other) noexcept;
    ///@}
    ~LayerOptions();

    /// A local.cfg to read the layer's id, host, port and peers from, as collab-node does.
    /// Without one they are those of setIdentity and addPeer; giving both is an error at start.
    LayerOptions& setConfigFile(const std::string& path);
    /// The layer's own id, numeric address and port (0: a port the system picks, see
    /// Layer::ownPort).
    LayerOptions& setIdentity(int id, const std::string& host, int port);
    /// A member to reach and announce itself to at start, as a peer line of local.cfg says.
    LayerOptions& addPeer(int id, const std::string& host, int port);

    /// A file of Ice properties (Collab.* settings included), read over the layer's defaults;
    /// may be given several times, read in that order.
    LayerOptions& addSettingsFile(const std::string& path);
    /// One Ice property, set over the defaults and the settings files.
    LayerOptions& setProperty(const std::string& name, const std::string& value);
    /// Whether the files that the ICE_CONFIG environment variable names are read too, as the
    /// node reads them (before the settings files). Off by default. One that cannot be read
    /// fails the start with ErrorKind::SettingsFile, subject() naming it.
    LayerOptions& readIceConfig(bool read);

    /// Where received values and member events go; none: they are dropped.
    LayerOptions& setReceiver(std::shared_ptr<Receiver> receiver);
    /// Where the layer's log records go, those of at least `least` severity; none: dropped.
    LayerOptions& setLogSink(LogSink sink, Severity least = Severity::Info);
    /// Whether the layer prints as collab-node does: its walk's lines on standard output, its
    /// reports and Ice's warnings on standard error (prefixed "collab-node: "), instead of
    /// through the log sink. Off by default: a layer writes nothing to descriptors 0 to 2 (but
    /// for the warnings that Ice itself writes on standard error through its process logger:
    /// an Ice.* or IceSSL.* property that it does not know, and a numeric Ice property set to
    /// what is no number, for which Ice takes its default). A line of a settings file that sets
    /// nothing, which Ice would warn of too, fails the start instead (ErrorKind::SettingsFile).
    /// What the application asks Ice itself to print is printed too: Ice.PrintAdapterReady and
    /// Ice.PrintProcessId write to standard output.
    LayerOptions& printLikeNode(bool print);
    /// Whether each start prepares the process as collab-node does: SIGPIPE ignored, and the
    /// open-files limit raised to its hard limit. Off by default: the layer itself changes
    /// neither. Either way a start opens /dev/null on each of the standard descriptors 0, 1 and 2
    /// that is closed, so that none of Ice's pipes and sockets takes its number (an application's
    /// writes to its closed standard output would otherwise go into Ice's pipe). Ice 3.7 does ignore
    /// SIGPIPE whenever it makes a communicator while the process holds no other (its sockets
    /// write without MSG_NOSIGNAL), so a peer that closes a connection mid-send costs nothing
    /// but that connection either way; an application that sets SIGPIPE back to its default
    /// while a layer runs can be ended by such a peer. Ice.StdOut and Ice.StdErr, which point the
    /// whole process's standard streams at files for good, fail the start
    /// (ErrorKind::Setting) unless this is on.
    LayerOptions& prepareProcess(bool prepare);
    /// Whether a member that is already a contact and announces itself again (after a restart,
    /// or because both reached each other at start) stays one contact instead of becoming a
    /// second entry that gets every value again. On by default, unlike collab-node's default.
    /// It is the layer's value of the node's setting Collab.OneEntryPerContact, and goes over
    /// the settings files and ICE_CONFIG's files; a Collab.OneEntryPerContact given with
    /// setProperty wins over it.
    LayerOptions& oneEntryPerContact(bool one);

    /// What the options say, for the layer and for tests.
    struct Data;
    /// The values the options hold, for the layer's own use.
    const Data& data() const noexcept;

private:
    std::unique_ptr<Data> _data;
};

}
