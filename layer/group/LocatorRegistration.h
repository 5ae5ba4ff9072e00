// A member's registration with a deployment's registry (IceGrid's), made later when the registry
// cannot be reached as the member starts.
//
// IceGrid hands every server it starts a locator, and the server registers with the registry
// behind it: the endpoints of its adapter (when the descriptor gives the adapter an id) and the
// Process facet through which IceGrid stops it. Members reach one another directly and need the
// registry for nothing else, so a member that its icegridnode starts while the registry is down
// runs without it, and registers in the background until the registry answers.

#pragma once

#include <Ice/Ice.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace collab
{

// Whether the exception says that the registry behind the locator could not be reached, as
// opposed to a fault of the member's own (an endpoint it cannot listen on, a server the registry
// does not know).
bool registryUnreachable(const std::exception& failure);

class LocatorRegistration
{
public:
    using Report = std::function<void(const std::string& line)>;

    // Registers the adapter's endpoints (when adapter is given), then the process (when given)
    // with the locator's registry, trying again every `every` until both are done or stop().
    // Reports once when the registry takes them.
    LocatorRegistration(std::shared_ptr<Ice::LocatorPrx> locator, std::shared_ptr<Ice::ObjectAdapter> adapter,
                        std::string serverId, std::shared_ptr<Ice::ProcessPrx> process, Report report,
                        std::chrono::milliseconds every);
    LocatorRegistration(const LocatorRegistration&) = delete;
    LocatorRegistration& operator=(const LocatorRegistration&) = delete;
    // Stops trying and waits for the thread: at most one call in progress, which the
    // communicator's destruction or its timeout ends.
    ~LocatorRegistration();

    void stop();

private:
    void run();
    bool tryOnce();

    const std::shared_ptr<Ice::LocatorPrx> _locator;
    std::shared_ptr<Ice::ObjectAdapter> _adapter;
    const std::string _serverId;
    std::shared_ptr<Ice::ProcessPrx> _process;
    const Report _report;
    const std::chrono::milliseconds _every;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _stopping = false;
    std::thread _thread;
};

}
