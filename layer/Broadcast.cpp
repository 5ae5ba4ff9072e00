#include "Broadcast.h"

#include "LineWriter.h"

#include <Ice/Ice.h>

#include <condition_variable>

namespace collab
{

namespace
{

// Counts the calls of one send that are still under way.
class PendingCalls
{
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_pending;
    }

    void done()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if(--_pending == 0)
        {
            _allDone.notify_all();
        }
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _allDone.wait(lock, [this] { return _pending == 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _allDone;
    int _pending = 0;
};

void report(ContactHealth::Change change, const ContactHealth& health, const std::string& why)
{
    if(change == ContactHealth::Change::StartedFailing)
    {
        reportLine("collab-node: contact " + health.name() + " is not answering (" + why +
                   "); it stays in the list and is tried again\n");
    }
    else if(change == ContactHealth::Change::Recovered)
    {
        reportLine("collab-node: contact " + health.name() + " answers again\n");
    }
}

bool isTimeout(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Ice::TimeoutException&)
    {
        return true;
    }
    catch(...)
    {
        return false;
    }
}

// A timed-out request may sit on a connection that no longer moves; closing it makes the
// next attempt connect afresh instead of queueing behind it.
void dropConnection(const mirvek::net::ContactPrxPtr& proxy)
{
    try
    {
        if(auto connection = proxy->ice_getCachedConnection())
        {
            connection->close(Ice::ConnectionClose::Forcefully);
        }
    }
    catch(const std::exception&)
    {
        // Already gone: nothing to close.
    }
}

}

std::string describeFailure(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Ice::Exception& ex)
    {
        return ex.ice_id().substr(ex.ice_id().rfind(':') + 1);
    }
    catch(const std::exception& ex)
    {
        return ex.what();
    }
    catch(...)
    {
        return "unknown failure";
    }
}

void broadcast(const ContactList& contacts, const CallStarter& startCall)
{
    const auto entries = contacts.snapshot();
    if(entries.empty())
    {
        return;
    }
    const auto now = ContactHealth::Clock::now();
    auto pending = std::make_shared<PendingCalls>();
    for(const auto& entry : entries)
    {
        if(!entry.proxy || !entry.health->shouldCall(now))
        {
            continue;
        }
        pending->add();
        auto health = entry.health;
        auto proxy = entry.proxy;
        auto succeeded = [pending, health]
        {
            report(health->recordSuccess(), *health, "");
            pending->done();
        };
        auto failed = [pending, health, proxy](std::exception_ptr failure)
        {
            if(isTimeout(failure))
            {
                dropConnection(proxy);
            }
            report(health->recordFailure(ContactHealth::Clock::now()), *health, describeFailure(failure));
            pending->done();
        };
        try
        {
            startCall(proxy, succeeded, failed);
        }
        catch(...)
        {
            failed(std::current_exception());
        }
    }
    pending->wait();
}

}
