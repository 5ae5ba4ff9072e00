// The files that ICE_CONFIG names, checked before Ice reads them.

#include "SettingsFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace collab
{

SettingsFileError::SettingsFileError(const std::string& path, const std::string& problem)
    : std::runtime_error("the Ice settings file " + path + " " + problem), path(path), problem(problem)
{
}

std::vector<std::string> settingsFilesOfEnvironment()
{
    std::vector<std::string> files;
    const char* value = std::getenv("ICE_CONFIG");
    if(!value)
    {
        return files;
    }
    const std::string text = value;
    std::size_t start = 0;
    while(start <= text.size())
    {
        auto end = text.find(',', start);
        if(end == std::string::npos)
        {
            end = text.size();
        }
        const std::string item = text.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        if(first != std::string::npos)
        {
            files.push_back(item.substr(first, item.find_last_not_of(" \t") - first + 1));
        }
        start = end + 1;
    }
    return files;
}

void requireReadableSettingsFiles()
{
    requireReadableSettingsFiles(settingsFilesOfEnvironment());
}

void requireReadableSettingsFiles(const std::vector<std::string>& paths)
{
    for(const auto& path : paths)
    {
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if(fd < 0)
        {
            throw SettingsFileError(path, std::string("cannot be read (") + std::strerror(errno) + ")");
        }
        struct stat info
        {
        };
        const bool known = ::fstat(fd, &info) == 0;
        ::close(fd);
        if(known && S_ISDIR(info.st_mode))
        {
            throw SettingsFileError(path, "is a directory, not a file");
        }
        if(known && !S_ISREG(info.st_mode))
        {
            throw SettingsFileError(path, "is not a regular file");
        }
    }
}

}
