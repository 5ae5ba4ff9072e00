/*
 * Turns error kinds into fixed names and carries a kind and a subject along with an exception's
 * message, which std::runtime_error holds.
 */
#include "collab/Errors.h"

namespace collab
{

// Other leaves the switch for the final return, which also catches a value outside the enum, so
// the result is never null. The names are string literals, which the caller must not free.
const char* kindName(ErrorKind kind) noexcept
{
    switch(kind)
    {
    case ErrorKind::LocalConfig:
        return "LocalConfig";
    case ErrorKind::SettingsFile:
        return "SettingsFile";
    case ErrorKind::Setting:
        return "Setting";
    case ErrorKind::AddressInUse:
        return "AddressInUse";
    case ErrorKind::Listen:
        return "Listen";
    case ErrorKind::Tls:
        return "Tls";
    case ErrorKind::Admin:
        return "Admin";
    case ErrorKind::State:
        return "State";
    case ErrorKind::TooLarge:
        return "TooLarge";
    case ErrorKind::Other:
        break;
    }
    return "Other";
}

LayerError::LayerError(ErrorKind kind, const std::string& what, std::string subject)
    : std::runtime_error(what), _kind(kind), _subject(std::move(subject))
{
}

LayerError::~LayerError() = default;

ErrorKind LayerError::kind() const noexcept
{
    return _kind;
}

const std::string& LayerError::subject() const noexcept
{
    return _subject;
}

}
