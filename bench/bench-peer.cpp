// The far end of the benchmarks, one process each:
//   bench-peer serve silent|printing [DELAY_MS]
//       serves one Contact object "contact" on a free loopback port, prints its port on
//       standard output and serves until standard input closes; "printing" is the node's own
//       servant with its output sent to /dev/null, DELAY_MS makes a silent one answer slowly.
//   bench-peer announce PORT COUNT distinct|same [answering|refusing|silent]
//       announces COUNT proxies to the node at 127.0.0.1:PORT (COUNT identities, or one
//       identity COUNT times), prints "announced" and serves until standard input closes. The
//       proxies name a port where a silent object answers every call (answering, the default),
//       where nothing listens (refusing), or that takes connections and requests and never
//       answers (silent).
#include "NodeProperties.h"
#include "SilentContact.h"
#include "StandaloneContact.h"

#include <Ice/Ice.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace
{

int usage()
{
    std::cerr << "usage: bench-peer serve silent|printing [DELAY_MS]\n"
                 "       bench-peer announce PORT COUNT distinct|same [answering|refusing|silent]\n";
    return 2;
}

int portOf(const std::shared_ptr<Ice::ObjectAdapter>& adapter)
{
    auto info = adapter->getEndpoints().front()->getInfo();
    auto ip = std::dynamic_pointer_cast<Ice::IPEndpointInfo>(info);
    return ip ? ip->port : 0;
}

// Blocks until the parent closes our standard input (or dies).
void waitForStdinToClose()
{
    char buffer[256];
    while(read(STDIN_FILENO, buffer, sizeof buffer) > 0)
    {
    }
}

int serve(const std::shared_ptr<Ice::Communicator>& communicator, const std::string& kind, int delayMs)
{
    std::shared_ptr<Ice::Object> servant;
    if(kind == "printing")
    {
        servant = std::make_shared<collab::StandaloneContact>();
    }
    else if(kind == "silent")
    {
        servant = std::make_shared<collab::SilentContact>(std::chrono::milliseconds(delayMs));
    }
    else
    {
        return usage();
    }
    auto adapter = communicator->createObjectAdapterWithEndpoints("Bench", "tcp -h 127.0.0.1 -p 0");
    adapter->add(servant, Ice::stringToIdentity("contact"));
    adapter->activate();
    std::cout << portOf(adapter) << std::endl;
    if(kind == "printing")
    {
        // The received lines are written as the node writes them, to a sink that costs nothing
        // but the writes themselves.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    waitForStdinToClose();
    return 0;
}

// A socket listening on a free loopback port; its port in *port.
int listenOnLoopback(int* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if(fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    {
        throw std::runtime_error("cannot listen on loopback");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

// Takes connections on the listening socket as an Ice server would (it sends the protocol's
// validate-connection message), then reads and drops every request and never answers, until
// standard input closes.
void serveSilently(int listener)
{
    // Magic "IceP", protocol 1.0, encoding 1.0, message type 3 (validate), no compression, size 14.
    static const unsigned char validate[14] = {'I', 'c', 'e', 'P', 1, 0, 1, 0, 3, 0, 14, 0, 0, 0};
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {listener, POLLIN, 0}};
    char buffer[65536];
    while(poll(fds.data(), fds.size(), -1) >= 0)
    {
        if(fds[0].revents)
        {
            return; // standard input closed (or readable, which it never is otherwise)
        }
        if(fds[1].revents & POLLIN)
        {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if(connection >= 0 && write(connection, validate, sizeof validate) == sizeof validate)
            {
                fds.push_back({connection, POLLIN, 0});
            }
            else if(connection >= 0)
            {
                close(connection);
            }
        }
        for(std::size_t i = 2; i < fds.size(); ++i)
        {
            if(fds[i].revents && read(fds[i].fd, buffer, sizeof buffer) <= 0)
            {
                close(fds[i].fd);
                fds[i] = fds.back();
                fds.pop_back();
                --i;
            }
        }
    }
}

int announce(const std::shared_ptr<Ice::Communicator>& communicator, int port, int count, const std::string& mode,
             const std::string& kind)
{
    if((mode != "distinct" && mode != "same") || (kind != "answering" && kind != "refusing" && kind != "silent"))
    {
        return usage();
    }
    auto adapter = communicator->createObjectAdapterWithEndpoints("Bench", "tcp -h 127.0.0.1 -p 0");
    adapter->addDefaultServant(std::make_shared<collab::SilentContact>(), "");
    adapter->activate();
    int silentPort = 0;
    int listener = kind == "answering" ? -1 : listenOnLoopback(&silentPort);
    if(kind == "refusing")
    {
        close(listener); // nothing listens there any more: connections are refused
        listener = -1;
    }
    auto node = Ice::uncheckedCast<mirvek::net::ContactPrx>(
        communicator->stringToProxy("contact:tcp -h 127.0.0.1 -p " + std::to_string(port)));
    for(int i = 0; i < count; ++i)
    {
        const std::string name = mode == "distinct" ? "c" + std::to_string(i) : "c";
        auto announced = adapter->createProxy(Ice::stringToIdentity(name));
        if(kind != "answering")
        {
            announced = communicator->stringToProxy(name + ":tcp -h 127.0.0.1 -p " + std::to_string(silentPort));
        }
        node->announce(Ice::uncheckedCast<mirvek::net::ContactPrx>(announced));
    }
    std::cout << "announced" << std::endl;
    if(listener >= 0)
    {
        serveSilently(listener);
        close(listener);
    }
    else
    {
        waitForStdinToClose();
    }
    return 0;
}

}

int main(int argc, char* argv[])
{
    if(argc < 3)
    {
        return usage();
    }
    const std::string command = argv[1];
    Ice::InitializationData init;
    init.properties = collab::nodeDefaultProperties();
    Ice::CommunicatorHolder holder(init);
    try
    {
        if(command == "serve")
        {
            return serve(holder.communicator(), argv[2], argc > 3 ? std::stoi(argv[3]) : 0);
        }
        if(command == "announce" && (argc == 5 || argc == 6))
        {
            return announce(holder.communicator(), std::stoi(argv[2]), std::stoi(argv[3]), argv[4],
                            argc == 6 ? argv[5] : "answering");
        }
    }
    catch(const std::exception& ex)
    {
        std::cerr << "bench-peer: " << ex.what() << std::endl;
        return 1;
    }
    return usage();
}
