/*
 * Hands out the library's version, taken from the COLLAB_LIBRARY_VERSION macros, as numbers and as
 * text.
 */
#include "collab/Version.h"

namespace collab
{

LibraryVersion libraryVersion() noexcept
{
    return LibraryVersion{COLLAB_LIBRARY_VERSION_MAJOR, COLLAB_LIBRARY_VERSION_MINOR, COLLAB_LIBRARY_VERSION_PATCH};
}

const char* libraryVersionText() noexcept
{
    return COLLAB_LIBRARY_VERSION_TEXT;
}

}
