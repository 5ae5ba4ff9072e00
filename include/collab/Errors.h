#pragma once

#include "Export.h"

#include <stdexcept>
#include <string>

namespace collab
{

/// What kind of failure a LayerError is, for an application to switch on.
enum class ErrorKind
{
    /// The local.cfg given cannot be read, or does not say the node's identity.
    LocalConfig,
    /// A file of Ice properties cannot be read or parsed; subject() names it.
    SettingsFile,
    /// A setting (an Ice property or Collab.* setting) has a value the layer cannot work with;
    /// subject() names it.
    Setting,
    /// The layer's address and port are taken by another process.
    AddressInUse,
    /// The layer cannot listen on its address for another reason (not an address of this host,
    /// no permission, ...).
    Listen,
    /// The TLS set-up failed: a certificate, key or authority that cannot be read or used;
    /// subject() names the setting or file when known.
    Tls,
    /// Ice's admin endpoint cannot be opened.
    Admin,
    /// The call does not fit the layer's state: start() while running or starting, from one of
    /// its callbacks, or a start that a stop ended.
    State,
    /// A value larger than a message may be (Ice.MessageSizeMax); nothing was sent.
    TooLarge,
    /// Anything else; what() says what.
    Other
};

/// The name of a kind, "AddressInUse" for example.
COLLAB_API const char* kindName(ErrorKind kind) noexcept;

/// A failure of the layer: what() is one line saying what went wrong and, where one helps, what
/// to do; kind() says what kind of failure it is and subject() the file or setting behind it.
class COLLAB_API LayerError : public std::runtime_error
{
public:
    /// A failure of the kind, with what() and subject() as given.
    LayerError(ErrorKind kind, const std::string& what, std::string subject = std::string());
    ///@{
    /// Copied as exceptions are.
    LayerError(const LayerError&) = default;
    LayerError& operator=(const LayerError&) = default;
    ///@}
    ~LayerError() override;

    /// What kind of failure this is.
    ErrorKind kind() const noexcept;
    /// The file or setting that the failure is about, or an empty string.
    const std::string& subject() const noexcept;

private:
    ErrorKind _kind;
    std::string _subject;
};

}
