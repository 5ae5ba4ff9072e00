#include "NodeProcess.h"

#include "FreePort.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

NodeProcess::NodeProcess(const std::string& binary, const std::string& config)
{
    char pattern[] = "/tmp/collab-robust-XXXXXX";
    if(!mkdtemp(pattern))
    {
        throw std::runtime_error("mkdtemp failed");
    }
    _dir = pattern;
    std::ofstream(_dir + "/local.cfg") << config;
    const std::string out = _dir + "/stdout";
    const std::string err = _dir + "/stderr";
    _pid = fork();
    if(_pid < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if(_pid == 0)
    {
        // Only async-signal-safe calls between fork and exec.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int n = open("/dev/null", O_RDONLY);
        if(o < 0 || e < 0 || n < 0 || chdir(_dir.c_str()) != 0)
        {
            _exit(127);
        }
        dup2(n, 0);
        dup2(o, 1);
        dup2(e, 2);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
}

NodeProcess::~NodeProcess()
{
    stop();
    for(const char* name : {"/local.cfg", "/stdout", "/stderr"})
    {
        unlink((_dir + name).c_str());
    }
    rmdir(_dir.c_str());
}

bool NodeProcess::running()
{
    if(_pid <= 0)
    {
        return false;
    }
    int status = 0;
    if(waitpid(_pid, &status, WNOHANG) == _pid)
    {
        _pid = -1;
        return false;
    }
    return true;
}

void NodeProcess::stop()
{
    if(!running())
    {
        return;
    }
    kill(_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while(running() && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if(running())
    {
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
}

long NodeProcess::residentKb() const
{
    std::ifstream status("/proc/" + std::to_string(_pid) + "/status");
    std::string line;
    while(std::getline(status, line))
    {
        if(line.rfind("VmRSS:", 0) == 0)
        {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

std::string NodeProcess::readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ports are taken below the kernel's range for outgoing connections: no connection made
// meanwhile can take the port, and a call to a closed port cannot connect to itself.
int freePort()
{
    return testsupport::freePort();
}
