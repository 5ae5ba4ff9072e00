#pragma once

#include "Export.h"

namespace collab
{

/// The version of libcollab, as semantic versioning counts it: a library of another major
/// version has another soname.
struct LibraryVersion
{
    /// Another for a change that breaks applications built against the last.
    int major;
    /// Another for what is added without breaking them.
    int minor;
    /// Another for fixes only.
    int patch;
};

/// The version of the libcollab that the application runs with (not the one it was built
/// against, which COLLAB_VERSION_MAJOR and the others below say).
COLLAB_API LibraryVersion libraryVersion() noexcept;

/// The same as text, "2.0.0" for example.
COLLAB_API const char* libraryVersionText() noexcept;

}

/// The version of the headers the application was built with.
#define COLLAB_VERSION_MAJOR 2
#define COLLAB_VERSION_MINOR 0
#define COLLAB_VERSION_PATCH 0
