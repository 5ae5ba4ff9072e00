// Whether the process that started the node is still there.
//
// IceGrid starts each server as a child of the icegridnode on its host and sets the server's
// Ice.Admin.ServerId. An icegridnode that stops in order stops its servers first; one that is
// killed leaves them running on their own, and when it starts again it cannot start them (their
// ports are taken) until somebody kills them by hand. A member that IceGrid started therefore
// ends once its icegridnode is gone, and the icegridnode starts it again when it is back.

#pragma once

#include <sys/types.h>

namespace collab
{

class ParentWatch
{
public:
    // Takes the parent as it is now: call before anything can have ended it.
    ParentWatch();

    // From now on, parentGone() tells; until then it says false.
    void watch() { _watching = true; }

    // Whether the node has a parent other than the one it started with: the process that
    // started it ended, and the system gave the node to another.
    bool parentGone() const;
    pid_t parent() const { return _parent; }

private:
    pid_t _parent;
    bool _watching = false;
};

}
