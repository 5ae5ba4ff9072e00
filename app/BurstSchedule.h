// When the driver's next burst is due, kept apart from the clock so that it can be tested.

#pragma once

#include <ctime>

namespace collab
{

// Decides from whole-second wall-clock readings when a burst is due: when more than one
// second lies between the reading and the one taken before the last burst. A reading earlier
// than the mark (a clock set back) becomes the new mark, so bursts go on within two seconds.
class BurstSchedule
{
public:
    explicit BurstSchedule(std::time_t start) : _last(start) {}

    // True when a burst is due at this reading; the reading then becomes the new mark.
    bool due(std::time_t now)
    {
        if(std::difftime(now, _last) < 0.0)
        {
            _last = now;
            return false;
        }
        if(std::difftime(now, _last) > 1.0)
        {
            _last = now;
            return true;
        }
        return false;
    }

private:
    std::time_t _last;
};

}
