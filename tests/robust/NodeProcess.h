#pragma once

#include <string>
#include <sys/types.h>

// One collab-node process in its own temporary directory, with its local.cfg; standard
// output and error go to files there. Stopped by its pid.
class NodeProcess
{
public:
    NodeProcess(const std::string& binary, const std::string& config);
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    bool running();
    void stop();

    pid_t pid() const { return _pid; }
    std::string output() const { return readFile(_dir + "/stdout"); }
    std::string errors() const { return readFile(_dir + "/stderr"); }

    // VmRSS of the process in kB, 0 once it is gone.
    long residentKb() const;

private:
    static std::string readFile(const std::string& path);

    std::string _dir;
    pid_t _pid = -1;
};

// A port on 127.0.0.1 that is free for both TCP and UDP right now.
int freePort();
