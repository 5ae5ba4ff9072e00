// What the API's tests read of the process: its threads, and a standard output that blocks.

#pragma once

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

inline std::size_t threadsOfProcess()
{
    std::size_t count = 0;
    if(DIR* tasks = opendir("/proc/self/task"))
    {
        while(const dirent* entry = readdir(tasks))
        {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

// Standard output on a pipe that is full and that nobody reads while this lives: a write to it
// waits. Undone when it goes, the pipe read empty so that such a write ends.
class BlockedStandardOutput
{
public:
    BlockedStandardOutput()
    {
        int ends[2];
        if(pipe(ends) != 0)
        {
            return;
        }
        _read = ends[0];
        const int write = ends[1];
        fcntl(write, F_SETFL, fcntl(write, F_GETFL) | O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while(::write(write, chunk.data(), chunk.size()) > 0)
        {
        }
        fcntl(write, F_SETFL, fcntl(write, F_GETFL) & ~O_NONBLOCK);
        fflush(stdout);
        _saved = dup(STDOUT_FILENO);
        dup2(write, STDOUT_FILENO);
        close(write);
        blocked = true;
    }
    ~BlockedStandardOutput()
    {
        if(!blocked)
        {
            return;
        }
        dup2(_saved, STDOUT_FILENO);
        close(_saved);
        // Whoever waits to write to the pipe gets it: emptied while anyone still writes.
        fcntl(_read, F_SETFL, fcntl(_read, F_GETFL) | O_NONBLOCK);
        char buffer[65536];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while(std::chrono::steady_clock::now() < deadline)
        {
            if(read(_read, buffer, sizeof buffer) <= 0)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        close(_read);
    }

    bool blocked = false;

private:
    int _read = -1;
    int _saved = -1;
};
