#include "PeerProcesses.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace collab
{

namespace
{

// Reads one line from fd, a byte at a time so that nothing after it is consumed.
std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while(read(fd, &c, 1) == 1 && c != '\n')
    {
        line += c;
    }
    return line;
}

}

PeerProcesses::PeerProcesses(const std::string& peerBinary, int count, const std::string& kind, int delayMs)
{
    const std::string delay = std::to_string(delayMs);
    std::vector<int> outputs;
    for(int i = 0; i < count; ++i)
    {
        int toPeer[2];
        int fromPeer[2];
        // Close-on-exec, so that no later peer inherits an earlier peer's input and keeps it open.
        if(pipe2(toPeer, O_CLOEXEC) != 0 || pipe2(fromPeer, O_CLOEXEC) != 0)
        {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toPeer[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromPeer[1], STDOUT_FILENO);
        const char* args[] = {peerBinary.c_str(), "serve", kind.c_str(), delay.c_str(), nullptr};
        pid_t pid = -1;
        const int rc =
            posix_spawn(&pid, peerBinary.c_str(), &actions, nullptr, const_cast<char* const*>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toPeer[0]);
        close(fromPeer[1]);
        if(rc != 0)
        {
            close(toPeer[1]);
            close(fromPeer[0]);
            throw std::runtime_error("cannot start " + peerBinary);
        }
        _peers.push_back({pid, toPeer[1]});
        outputs.push_back(fromPeer[0]);
    }
    for(int fd : outputs)
    {
        const std::string port = readLine(fd);
        close(fd);
        if(port.empty() || port == "0")
        {
            throw std::runtime_error("a bench-peer did not tell its port");
        }
        _proxies.push_back("contact:tcp -h 127.0.0.1 -p " + port);
    }
}

PeerProcesses::~PeerProcesses()
{
    for(const auto& peer : _peers)
    {
        close(peer.input);
    }
    for(const auto& peer : _peers)
    {
        // Bounded: a peer that has not ended after its input closed is killed.
        int status = 0;
        for(int i = 0; i < 50 && waitpid(peer.pid, &status, WNOHANG) == 0; ++i)
        {
            usleep(20000);
        }
        if(waitpid(peer.pid, &status, WNOHANG) == 0)
        {
            kill(peer.pid, SIGKILL);
            waitpid(peer.pid, &status, 0);
        }
    }
}

}
