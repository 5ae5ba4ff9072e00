// The failure of a setting that keeps the node from starting.

#pragma once

#include <stdexcept>

namespace collab
{

// A Collab.* or IceSSL.* setting that keeps the node from starting; what() is the whole
// explanation, fit for one line of standard error.
class SettingsError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

}
