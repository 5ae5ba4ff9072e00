// What the node tells systemd of its state, when systemd asks for it with NOTIFY_SOCKET.

#include "ServiceNotifier.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

#ifdef COLLAB_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace collab
{

namespace
{

bool notifying()
{
#ifdef COLLAB_HAVE_SYSTEMD
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
#else
    return false;
#endif
}

void notify(const std::string& state)
{
#ifdef COLLAB_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// How often the status is looked at, and how long a stop of the notifier itself may wait.
constexpr long pollNanoseconds = 200L * 1000 * 1000;
constexpr int pollsPerStatus = 5;

}

std::string listeningStatus(const std::string& host, int port, std::size_t contacts)
{
    return "listening on " + host + " port " + std::to_string(port) + ", " + std::to_string(contacts) +
           (contacts == 1 ? " contact" : " contacts");
}

ServiceNotifier::ServiceNotifier()
{
    if(!notifying())
    {
        return;
    }
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    _thread = std::thread([this] { run(); });
}

ServiceNotifier::~ServiceNotifier()
{
    if(_thread.joinable())
    {
        _stopping = true;
        _thread.join();
        const sigset_t set = stopSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void ServiceNotifier::ready(Status status)
{
    if(!_thread.joinable())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    _status = std::move(status);
    _sentStatus = _status();
    notify("READY=1\nSTATUS=" + _sentStatus);
}

void ServiceNotifier::sendStatusIfChanged()
{
    std::lock_guard<std::mutex> lock(_mutex);
    if(!_status)
    {
        return;
    }
    std::string now = _status();
    if(now != _sentStatus)
    {
        _sentStatus = std::move(now);
        notify("STATUS=" + _sentStatus);
    }
}

void ServiceNotifier::run()
{
    const sigset_t set = stopSignals();
    const timespec poll{0, pollNanoseconds};
    for(int polls = 1; !_stopping; ++polls)
    {
        const int signal = sigtimedwait(&set, nullptr, &poll);
        if(signal == SIGTERM || signal == SIGINT)
        {
            notify("STOPPING=1");
            // The signal then does what it did before: it ends the process.
            std::signal(signal, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            raise(signal);
            return;
        }
        if(polls % pollsPerStatus == 0)
        {
            sendStatusIfChanged();
        }
    }
}

}
