// One send: a call on every contact, started without waiting for replies.

#include "Broadcast.h"

#include "Printable.h"

#include <Ice/Ice.h>

#include <algorithm>
#include <atomic>

namespace collab
{

namespace
{

void report(const ContactList::ReportSink& reports, const ContactList::TroubleObserver* observer,
            const ContactStream& stream, const TroubleChange& change)
{
    if(observer && change.kind != TroubleChange::Kind::None)
    {
        (*observer)(stream, change);
    }
    if(change.kind == TroubleChange::Kind::Began)
    {
        reports("collab-node: contact " + stream.name() + " is not answering (" + change.reason +
                "); it stays in the list and is tried again\n");
    }
    else if(change.kind == TroubleChange::Kind::Ended)
    {
        const char* values = change.passedOver == 1 ? " value" : " values";
        reports("collab-node: contact " + stream.name() + " answers again (" + std::to_string(change.passedOver) +
                values + " passed over)\n");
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

// One call on a contact's stream. Whichever of its ends comes first (a reply, a failure, or
// an exception from starting it) is the one that counts; the others are ignored.
class Call
{
public:
    Call(std::shared_ptr<ContactStream> stream, ContactStream::Ticket ticket, std::shared_ptr<CallCounter> counter,
         std::shared_ptr<const ContactList::ReportSink> reports,
         std::shared_ptr<const ContactList::TroubleObserver> observer)
        : _stream(std::move(stream)), _ticket(ticket), _counter(std::move(counter)), _reports(std::move(reports)),
          _observer(std::move(observer))
    {
        _counter->started();
    }

    // Ice's threads run the callbacks and then drop their references in the Ice library, whose
    // atomic reference counts ThreadSanitizer cannot see; every callback works under _mutex, so
    // taking it here shows the sanitizer that a release on another thread comes after them.
    ~Call() { std::lock_guard<std::mutex> lock(_mutex); }

    // The request went out: remember the connection it went out on, which Ice detaches from
    // the proxy by the time a failure arrives.
    void sent()
    {
        auto connection = _stream->proxy()->ice_getCachedConnection();
        std::lock_guard<std::mutex> lock(_mutex);
        _wentOut = true;
        if(connection)
        {
            _connection = std::move(connection);
        }
    }

    // The call has been started. A request that has not gone out yet waits on the proxy's
    // connection (or for one): that is the connection to remember until it goes out. Most
    // requests go out while they are started, and the connection is then looked up once.
    void startReturned()
    {
        if(_wentOut || _ended)
        {
            return;
        }
        auto connection = _stream->proxy()->ice_getCachedConnection();
        std::lock_guard<std::mutex> lock(_mutex);
        if(!_wentOut && connection)
        {
            _connection = std::move(connection);
        }
    }

    void succeeded()
    {
        if(!_ended.exchange(true))
        {
            end(true, std::string());
        }
    }

    void failed(std::exception_ptr failure)
    {
        if(!_ended.exchange(true))
        {
            // A timed-out request may sit on a connection that no longer moves; closing it
            // makes the next attempt connect afresh instead of queueing behind it.
            if(isTimeout(failure))
            {
                closeConnection();
            }
            end(false, describeFailure(failure));
        }
    }

private:
    void end(bool succeeded, const std::string& why)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        report(*_reports, _observer.get(), *_stream,
               _stream->finish(_ticket, succeeded, ContactStream::Clock::now(), why));
        _counter->ended();
    }

    void closeConnection()
    {
        std::shared_ptr<Ice::Connection> connection;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            connection = std::move(_connection);
        }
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

    const std::shared_ptr<ContactStream> _stream;
    const ContactStream::Ticket _ticket;
    const std::shared_ptr<CallCounter> _counter;
    const std::shared_ptr<const ContactList::ReportSink> _reports;
    const std::shared_ptr<const ContactList::TroubleObserver> _observer;
    std::atomic<bool> _ended{false};
    std::atomic<bool> _wentOut{false}; // sent() has run
    std::mutex _mutex;
    std::shared_ptr<Ice::Connection> _connection;
};

}

std::string describeFailure(std::exception_ptr failure)
{
    try
    {
        std::rethrow_exception(failure);
    }
    catch(const Ice::SecurityException& ex)
    {
        // A refused TLS handshake: its reason says which certificate did not pass.
        std::string reason = ex.reason;
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        return "SecurityException: " + printable(reason);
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
    const auto streams = contacts.walk();
    const auto now = ContactStream::Clock::now();
    const auto send = contacts.nextSend();
    const auto& counter = contacts.calls();
    for(ContactStream* stream : streams)
    {
        TroubleChange change;
        const auto ticket = stream->admit(now, send, change);
        report(*contacts.reports(), contacts.troubleObserver().get(), *stream, change);
        if(!ticket.admitted)
        {
            continue;
        }
        // The call holds its stream, which may outlive the list while calls are in flight.
        auto call = std::make_shared<Call>(stream->shared_from_this(), ticket, counter, contacts.reports(),
                                           contacts.troubleObserver());
        try
        {
            startCall(
                stream->proxyFor(ticket.ahead), [call] { call->succeeded(); },
                [call](std::exception_ptr failure) { call->failed(failure); }, [call](bool) { call->sent(); });
            call->startReturned();
        }
        catch(...)
        {
            call->failed(std::current_exception());
        }
    }
}

}
