#include "Broadcast.h"

#include "LineWriter.h"

#include <Ice/Ice.h>

#include <condition_variable>
#include <map>

namespace collab
{

namespace
{

// Counts the calls of one send that are still under way and keeps the contacts that failed.
class PendingCalls
{
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_pending;
    }

    void succeeded()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        finishOne();
    }

    // Entries that share one contact's health count as one failure of that contact.
    void failed(const std::shared_ptr<ContactHealth>& health, std::string why)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _failures.emplace(health, std::move(why));
        finishOne();
    }

    // Waits until every call has ended; returns the contacts that failed, with the reason.
    std::map<std::shared_ptr<ContactHealth>, std::string> wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _allDone.wait(lock, [this] { return _pending == 0; });
        return std::move(_failures);
    }

private:
    void finishOne()
    {
        if(--_pending == 0)
        {
            _allDone.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _allDone;
    int _pending = 0;
    std::map<std::shared_ptr<ContactHealth>, std::string> _failures;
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
// next attempt connect afresh instead of queueing behind it. The connection is taken before
// the call, since Ice has already detached it from the proxy when the failure arrives.
void dropConnection(const std::shared_ptr<Ice::Connection>& connection)
{
    try
    {
        if(connection)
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
        auto connection = entry.proxy->ice_getCachedConnection();
        auto succeeded = [pending, health]
        {
            report(health->recordSuccess(), *health, "");
            pending->succeeded();
        };
        auto failed = [pending, health, connection](std::exception_ptr failure)
        {
            if(isTimeout(failure))
            {
                dropConnection(connection);
            }
            pending->failed(health, describeFailure(failure));
        };
        try
        {
            startCall(entry.proxy, succeeded, failed);
        }
        catch(...)
        {
            failed(std::current_exception());
        }
    }
    // The contacts that failed in this send start their back-off at one instant, so contacts
    // that fail together are tried again together and a later send waits out one bound, not
    // one per failing contact in turn.
    const auto failures = pending->wait();
    const auto end = ContactHealth::Clock::now();
    for(const auto& failure : failures)
    {
        report(failure.first->recordFailure(end), *failure.first, failure.second);
    }
}

}
