/*
 * Repeats a registration on a background thread until the registry takes it, refuses it, or the
 * object is stopped. The thread waits one period, makes one attempt, and waits again only if the
 * registry was out of reach. Each attempt drops the parts it has finished, so a later one resumes
 * where the last broke off. The mutex guards just the stop flag; the adapter and process pointers
 * are left to the thread once it runs.
 */
#include "LocatorRegistration.h"

namespace collab
{

// The casts match derived exceptions too, so a refused connection counts through
// ConnectFailedException.
bool registryUnreachable(const std::exception& failure)
{
    return dynamic_cast<const Ice::ConnectFailedException*>(&failure) ||
           dynamic_cast<const Ice::TimeoutException*>(&failure) ||
           dynamic_cast<const Ice::ConnectionLostException*>(&failure) ||
           dynamic_cast<const Ice::CloseConnectionException*>(&failure) ||
           dynamic_cast<const Ice::DNSException*>(&failure);
}

// The thread is the last member declared, so the mutex, condition and flag it uses exist before it
// starts.
LocatorRegistration::LocatorRegistration(std::shared_ptr<Ice::LocatorPrx> locator,
                                         std::shared_ptr<Ice::ObjectAdapter> adapter, std::string serverId,
                                         std::shared_ptr<Ice::ProcessPrx> process, Report report,
                                         std::chrono::milliseconds every)
    : _locator(std::move(locator)), _adapter(std::move(adapter)), _serverId(std::move(serverId)),
      _process(std::move(process)), _report(std::move(report)), _every(every), _thread([this] { run(); })
{
}

LocatorRegistration::~LocatorRegistration()
{
    stop();
    _thread.join();
}

void LocatorRegistration::stop()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
    _wake.notify_all();
}

void LocatorRegistration::run()
{
    for(;;)
    {
        {
            std::unique_lock<std::mutex> lock(_mutex);
            // True only when stopping; a timeout gives false and leads to an attempt. The lock is
            // released before the remote call, so stop() does not wait for it.
            if(_wake.wait_for(lock, _every, [this] { return _stopping; }))
            {
                return;
            }
        }
        try
        {
            if(tryOnce())
            {
                _report("collab-node: the IceGrid registry answers again: the member is registered with it\n");
                return;
            }
        }
        catch(const Ice::CommunicatorDestroyedException&)
        {
            return;
        }
        catch(const Ice::ObjectAdapterDeactivatedException&)
        {
            return;
        }
        catch(const std::exception& ex)
        {
            // A refusal is final: it is reported once and not tried again.
            _report(std::string("collab-node: the IceGrid registry refused to register this member (") + ex.what() +
                    "): IceGrid cannot stop it in order; check that the descriptor deploys server " + _serverId +
                    " on this host\n");
            return;
        }
    }
}

bool LocatorRegistration::tryOnce()
{
    try
    {
        if(_adapter)
        {
            // The adapter ran without its locator until now: it publishes its endpoints.
            _adapter->setLocator(_locator);
            _adapter->refreshPublishedEndpoints();
            // Marks this step as done: if the registry drops out before the process is registered,
            // the next attempt goes straight to the process.
            _adapter.reset();
        }
        if(_process)
        {
            const auto registry = _locator->getRegistry();
            if(registry)
            {
                registry->setServerProcessProxy(_serverId, _process);
            }
            _process.reset();
        }
        return true;
    }
    catch(const Ice::LocalException& ex)
    {
        if(registryUnreachable(ex))
        {
            return false;
        }
        // Rethrown with its own type, so that run() can tell a shutdown, which ends quietly, from
        // a refusal.
        throw;
    }
}

}
