// The files that ICE_CONFIG names, checked before Ice reads them.

#include "SettingsFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace collab
{

namespace
{

// Checks the Ice settings files before Ice parses them, finds files that look like settings but
// are not read, and opens the files that take over standard output and error. The list from
// settingsFilesOfEnvironment goes first through requireReadableSettingsFiles, then through
// requireSettingLines, which relies on the files opening. Problems leave as exceptions that carry
// the path. RedirectFiles works in two steps: its constructor opens everything, and redirect then
// swaps the descriptors, so a failed open leaves the standard streams untouched.
bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Taken by value so that it can be lowered in place: ICE.CFG and ice.cfg are then judged alike. A
// bare ".cfg" does not match, as endsWith wants at least one character before the ending.
bool looksLikeSettings(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if(name == "local.cfg")
    {
        return false;
    }
    return name.compare(0, 4, "ice.") == 0 || endsWith(name, ".cfg") || endsWith(name, ".conf") ||
           endsWith(name, ".config");
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    // An inode number is unique only within its device, so both must agree. Links and differently
    // spelled paths to one file then compare equal.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}

SettingsFileError::SettingsFileError(const std::string& path, const std::string& problem)
    : std::runtime_error("the Ice settings file " + path + " " + problem), path(path), problem(problem)
{
}

std::vector<std::string> settingsFileList(const std::string& text)
{
    std::vector<std::string> files;
    std::size_t start = 0;
    // With "a.cfg, b.cfg" the first pass takes 0 to 5 and the second, from 6, takes " b.cfg" and
    // trims it; start then becomes 13, past the size of 12, and the loop ends. Start may equal the
    // size, after a trailing comma, which gives an empty item that is dropped.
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

std::vector<std::string> settingsFilesOfEnvironment()
{
    const char* value = std::getenv("ICE_CONFIG");
    return value ? settingsFileList(value) : std::vector<std::string>();
}

namespace
{

// Whether Ice reads the line as setting nothing although it is no comment and not empty, as
// Ice's parser takes a line: the name runs to the first "=" or "#" that no backslash escapes.
bool setsNothing(const std::string& line)
{
    // Becomes true once the name has a character. "Ice.Trace" and "=5" set nothing; "a=b", a blank
    // line and "  # note" pass.
    bool name = false;
    for(std::size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if(c == '\\')
        {
            // An escaped blank counts as part of the name only after its first character.
            if(i + 1 < line.size() && line[++i] == ' ' && !name)
            {
                continue;
            }
            // The character after the backslash was already stepped over, so an escaped "=" or "#"
            // belongs to the name and does not end it.
            name = true;
        }
        else if(c == '=')
        {
            return !name;
        }
        else if(c == '#')
        {
            // A "#" before any name makes the line a comment; after a name it cuts the line off
            // before its "=".
            return name;
        }
        else if(c != ' ' && c != '\t' && c != '\r' && c != '\n')
        {
            name = true;
        }
    }
    return name;
}

}

SettingsLineError::SettingsLineError(const std::string& path, int number, const std::string& text)
    : SettingsFileError(path, "line " + std::to_string(number) + " sets nothing"), number(number), text(text)
{
}

void requireSettingLines(const std::vector<std::string>& paths)
{
    for(const auto& path : paths)
    {
        // A file that does not open yields no lines and so passes here without an error;
        // requireReadableSettingsFiles has to run first to catch it.
        std::ifstream file(path, std::ios::binary);
        std::string line;
        for(int number = 1; std::getline(file, line); ++number)
        {
            // Ice passes over a byte order mark at the start of the file.
            if(number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            {
                line.erase(0, 3);
            }
            if(setsNothing(line))
            {
                throw SettingsLineError(path, number, line);
            }
        }
    }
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
        // Asks about the descriptor just opened, not the path again, so the answer is about that
        // very file. Opening a directory for reading succeeds, which is why the type is checked at
        // all. The descriptor is closed before either throw below.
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

std::vector<std::string> unreadSettingsFiles(const std::string& directory, const std::vector<std::string>& read,
                                             std::size_t most)
{
    std::vector<struct stat> readFiles;
    for(const auto& path : read)
    {
        struct stat file
        {
        };
        // A file of the read list that cannot be examined is left out, as there is nothing to
        // compare it with.
        if(::stat(path.c_str(), &file) == 0)
        {
            readFiles.push_back(file);
        }
    }
    std::vector<std::string> unread;
    DIR* entries = ::opendir(directory.c_str());
    if(!entries)
    {
        return unread;
    }
    // The bound counts every entry, including "." and ".." and names that do not match, so a huge
    // directory cannot hold up the caller.
    for(int looked = 0; looked < 1000; ++looked)
    {
        const dirent* entry = ::readdir(entries);
        if(!entry)
        {
            break;
        }
        const std::string name = entry->d_name;
        struct stat file
        {
        };
        // The name test comes first, so that only likely names cost a stat. The stat follows
        // links, so a link to a file that is read counts as that file.
        if(!looksLikeSettings(name) || ::stat((directory + "/" + name).c_str(), &file) != 0 || !S_ISREG(file.st_mode))
        {
            continue;
        }
        if(std::none_of(readFiles.begin(), readFiles.end(),
                        [&](const struct stat& other) { return sameFile(file, other); }))
        {
            unread.push_back(name);
        }
    }
    ::closedir(entries);
    // readdir gives no particular order; sorting before the cut keeps the alphabetically first
    // names.
    std::sort(unread.begin(), unread.end());
    if(unread.size() > most)
    {
        unread.resize(most);
    }
    return unread;
}

// The base class is initialized before the members, so the message is built from setting and path
// before they are moved from.
RedirectFileError::RedirectFileError(std::string setting, std::string path, int error)
    : std::runtime_error(setting + " names " + path + ", which cannot be opened (" + std::strerror(error) + ")"),
      setting(std::move(setting)), path(std::move(path)), error(error)
{
}

RedirectFiles::RedirectFiles(const std::string& stdOut, const std::string& stdErr)
{
    for(const auto& redirect : {std::make_tuple(std::string("Ice.StdOut"), stdOut, STDOUT_FILENO),
                                std::make_tuple(std::string("Ice.StdErr"), stdErr, STDERR_FILENO)})
    {
        const std::string& path = std::get<1>(redirect);
        if(path.empty())
        {
            continue;
        }
        struct stat before
        {
        };
        // Must come before the open: O_CREAT makes a missing file, and afterwards nothing would
        // tell whether it was there before.
        const bool existed = ::stat(path.c_str(), &before) == 0;
        // Not blocking on a FIFO without a reader; the stream blocks as usual once it is one.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
        if(fd < 0)
        {
            // Saved first, because the calls in close may change errno. close is called by hand,
            // as the destructor does not run for an object whose constructor throws.
            const int error = errno;
            close();
            throw RedirectFileError(std::get<0>(redirect), path, error);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        _files.push_back(File{std::get<2>(redirect), path, fd, !existed});
    }
}

RedirectFiles::~RedirectFiles()
{
    close();
}

void RedirectFiles::close()
{
    for(const auto& file : _files)
    {
        ::close(file.fd);
        // Only files made here are removed, and only while no standard stream was pointed at them;
        // a file that existed before is kept in any case.
        if(file.made && !_redirected)
        {
            ::unlink(file.path.c_str());
        }
    }
    _files.clear();
}

void RedirectFiles::redirect()
{
    for(const auto& file : _files)
    {
        // dup2 replaces the descriptor in one step: no other file can take its number meanwhile.
        ::dup2(file.fd, file.target);
    }
    // From here on close keeps the files it made. It still closes the original descriptors, while
    // the duplicates at the standard numbers stay open.
    _redirected = true;
}

}
