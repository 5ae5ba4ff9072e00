// The failure of a setting that keeps the node from starting.

#pragma once

#include "collab/Errors.h"

#include <stdexcept>
#include <string>

namespace collab
{

// A Collab.* or IceSSL.* setting that keeps the node from starting; what() is the whole
// explanation, fit for one line of standard error. The kind is Setting or Tls, and the subject
// the setting or file at fault.
class SettingsError : public std::runtime_error
{
public:
    SettingsError(ErrorKind kind, std::string subject, const std::string& what)
        : std::runtime_error(what), kind(kind), subject(std::move(subject))
    {
    }

    ErrorKind kind;
    std::string subject;
};

}
