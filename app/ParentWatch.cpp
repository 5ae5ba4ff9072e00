#include "ParentWatch.h"

#include <unistd.h>

namespace collab
{

ParentWatch::ParentWatch() : _parent(getppid()) {}

bool ParentWatch::parentGone() const
{
    return _watching && getppid() != _parent;
}

}
