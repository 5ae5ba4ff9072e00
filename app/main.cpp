#include "BurstSchedule.h"
#include "CollabLayer.h"
#include "LineWriter.h"
#include "StartupMessage.h"

#include <Ice/Ice.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace
{

std::string workingDirectory()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

// Sleeps until the wall clock has just passed its next whole second.
void sleepToNextSecond()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto rest = std::chrono::nanoseconds(1000000000L - now.tv_nsec) + std::chrono::milliseconds(1);
    std::this_thread::sleep_for(rest);
}

// The wall clock in whole seconds, read from the clock that sleepToNextSecond waits on:
// std::time may read a coarse clock that still shows the previous second just after the
// boundary, which would cost a whole second of cadence.
std::time_t wallSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

void burst()
{
    for(int i = 0; i < 10; ++i)
    {
        collab::CollabLayer::instance().sendDouble(1.0, 1);
        collab::CollabLayer::instance().sendInt(1, 1);
    }
}

}

int main(int, char*[])
{
    collab::prepareStandardStreams();
    auto& layer = collab::CollabLayer::instance();
    try
    {
        layer.start();
    }
    catch(...)
    {
        collab::reportLine(collab::startupFailureMessage(layer, std::current_exception(), workingDirectory()));
        try
        {
            layer.stop();
        }
        catch(...)
        {
        }
        return 1;
    }

    collab::BurstSchedule schedule(wallSeconds());
    for(;;)
    {
        if(schedule.due(wallSeconds()))
        {
            try
            {
                burst();
            }
            catch(const std::exception& ex)
            {
                collab::reportLine(std::string("collab-node: a send failed: ") + ex.what() + "\n");
            }
            continue;
        }
        sleepToNextSecond();
    }
}
