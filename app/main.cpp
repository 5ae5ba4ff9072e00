// The driver: starts the process's layer and sends a burst every second for as long as it runs.

#include "BurstSchedule.h"
#include "CollabLayer.h"
#include "CommandLine.h"
#include "IceArguments.h"
#include "ParentWatch.h"
#include "ServiceNotifier.h"
#include "StandardStreams.h"
#include "StartupMessage.h"

#include <Ice/Ice.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{

std::string workingDirectory()
{
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

// Sleeps until the wall clock has just passed its next whole second, or for a tenth of a second
// if that comes first, so that the node sees a shutdown soon.
void sleepTowardsNextSecond()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const auto rest = std::chrono::nanoseconds(1000000000L - now.tv_nsec) + std::chrono::milliseconds(1);
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(rest, std::chrono::milliseconds(100)));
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

// Ice's warnings about the settings it reads (an unknown Ice.* property, a line of a settings
// file that sets nothing) come before any communicator is made, through Ice's process logger:
// for as long as this lives, they go where the node's reports go, in the same form.
class ProcessLoggerScope
{
public:
    explicit ProcessLoggerScope(std::shared_ptr<Ice::Logger> logger) { Ice::setProcessLogger(std::move(logger)); }
    ProcessLoggerScope(const ProcessLoggerScope&) = delete;
    ProcessLoggerScope& operator=(const ProcessLoggerScope&) = delete;
    ~ProcessLoggerScope() { Ice::setProcessLogger(nullptr); }
};

// Writes text to standard output for --help and --version; false if it did not all go out.
bool printed(const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}

int main(int argc, char* argv[])
{
    collab::ParentWatch parentWatch;
    switch(collab::requestOf(argc, argv))
    {
    case collab::CommandLineRequest::Help:
        return printed(collab::usageText()) ? 0 : 1;
    case collab::CommandLineRequest::Version:
        return printed(collab::versionText()) ? 0 : 1;
    case collab::CommandLineRequest::Run:
    case collab::CommandLineRequest::Check:
        break;
    }
    const bool check = collab::requestOf(argc, argv) == collab::CommandLineRequest::Check;
    collab::prepareStandardStreams();
    // Before the layer makes its threads, which leave SIGTERM and SIGINT to it.
    collab::ServiceNotifier notifier;
    auto& layer = collab::CollabLayer::instance();
    const auto commandLine = collab::iceArgumentsOf(argc, argv);
    layer.useCommandLine(commandLine.settingsFiles, commandLine.properties);
    const ProcessLoggerScope iceSettingsWarnings(layer.streams().iceLogger(nullptr));
    try
    {
        if(check)
        {
            layer.check();
        }
        else
        {
            layer.start();
        }
    }
    catch(...)
    {
        layer.streams().reportFailure(collab::startupFailureMessage(layer, std::current_exception(), workingDirectory(),
                                                                    commandLine.settingsFiles));
        try
        {
            layer.stop();
        }
        catch(...)
        {
        }
        return 1;
    }
    if(check)
    {
        layer.stop();
        return 0;
    }

    notifier.ready([&layer]
                   { return collab::listeningStatus(layer.ownHost, layer.listeningPort, layer.contacts.size()); });

    if(layer.properties && !layer.properties->getProperty("Ice.Admin.ServerId").empty())
    {
        parentWatch.watch();
    }

    collab::BurstSchedule schedule(wallSeconds());
    for(;;)
    {
        if(parentWatch.parentGone())
        {
            layer.streams().report(
                "collab-node: the icegridnode that started this member (pid " + std::to_string(parentWatch.parent()) +
                ") is gone: the member stops, and its icegridnode starts it again once it is back\n");
            layer.stop();
            return 0;
        }
        // IceGrid stops a server through the Process facet of its admin object, which shuts the
        // communicator down: the node then ends as after a check, in order and with status 0.
        if(layer.shutDownFromOutside())
        {
            layer.stop();
            return 0;
        }
        if(schedule.due(wallSeconds()))
        {
            try
            {
                burst();
            }
            catch(const std::exception& ex)
            {
                layer.streams().report(std::string("collab-node: a send failed: ") + ex.what() + "\n");
            }
            continue;
        }
        sleepTowardsNextSecond();
    }
}
