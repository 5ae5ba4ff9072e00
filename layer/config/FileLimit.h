// Raising the open-files limit, so that many peers fit.

#pragma once

namespace collab
{

// Raises the soft limit of open files to the hard limit, so that many peers (and idle
// connections until they are closed) cannot lock out new ones as soon as the default soft
// limit of 1,024 is reached. Returns the limit in force.
long raiseFileLimit();

}
