// What the node tells systemd of its state, when systemd asks for it with NOTIFY_SOCKET.

#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace collab
{

// Tells the service manager that named NOTIFY_SOCKET when the node is ready (READY=1), what it
// does (STATUS=, looked at again once a second and sent when it changed) and that it stops
// (STOPPING=1, on SIGTERM or SIGINT, after which the signal ends the process as it would have
// without). Without NOTIFY_SOCKET, or built without libsystemd, it does nothing at all.
// Made before any other thread, as it blocks SIGTERM and SIGINT for those to come and waits
// for them on its own thread.
class ServiceNotifier
{
public:
    using Status = std::function<std::string()>;

    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // Sends READY=1 with the status, and from then on the status whenever it changes.
    void ready(Status status);

private:
    void run();
    void sendStatusIfChanged();

    std::mutex _mutex;
    Status _status;
    std::string _sentStatus;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
};

// "listening on 127.0.0.1 port 4062, 2 contacts"
std::string listeningStatus(const std::string& host, int port, std::size_t contacts);

}
