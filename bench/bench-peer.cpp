// The far end of the benchmarks, one process each:
//   bench-peer serve silent|printing [DELAY_MS]
//       serves one Contact object "contact" on a free loopback port, prints its port on
//       standard output and serves until standard input closes; "printing" is the node's own
//       servant with its output sent to /dev/null, DELAY_MS makes a silent one answer slowly.
//   bench-peer announce PORT COUNT distinct|same
//       announces COUNT proxies to the node at 127.0.0.1:PORT (COUNT identities, or one
//       identity COUNT times), all served by a silent object here, prints "announced" and
//       serves until standard input closes, so that the node's calls on them succeed.
#include "ContactI.h"
#include "NodeProperties.h"
#include "SilentContact.h"

#include <Ice/Ice.h>

#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace
{

int usage()
{
    std::cerr << "usage: bench-peer serve silent|printing [DELAY_MS]\n"
                 "       bench-peer announce PORT COUNT distinct|same\n";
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
        servant = std::make_shared<collab::ContactI>();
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

int announce(const std::shared_ptr<Ice::Communicator>& communicator, int port, int count, const std::string& mode)
{
    if(mode != "distinct" && mode != "same")
    {
        return usage();
    }
    auto adapter = communicator->createObjectAdapterWithEndpoints("Bench", "tcp -h 127.0.0.1 -p 0");
    adapter->addDefaultServant(std::make_shared<collab::SilentContact>(), "");
    adapter->activate();
    auto node = Ice::uncheckedCast<mirvek::net::ContactPrx>(
        communicator->stringToProxy("contact:tcp -h 127.0.0.1 -p " + std::to_string(port)));
    for(int i = 0; i < count; ++i)
    {
        const std::string name = mode == "distinct" ? "c" + std::to_string(i) : "c";
        node->announce(Ice::uncheckedCast<mirvek::net::ContactPrx>(adapter->createProxy(Ice::stringToIdentity(name))));
    }
    std::cout << "announced" << std::endl;
    waitForStdinToClose();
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
        if(command == "announce" && argc == 5)
        {
            return announce(holder.communicator(), std::stoi(argv[2]), std::stoi(argv[3]), argv[4]);
        }
    }
    catch(const std::exception& ex)
    {
        std::cerr << "bench-peer: " << ex.what() << std::endl;
        return 1;
    }
    return usage();
}
