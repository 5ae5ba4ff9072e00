// The files that ICE_CONFIG names, checked before Ice reads them.

#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace collab
{

// A file named by ICE_CONFIG that Ice could not read, or would read as if empty (a directory)
// or wait on (a FIFO).
class SettingsFileError : public std::runtime_error
{
public:
    SettingsFileError(const std::string& path, const std::string& problem);
    std::string path;
    std::string problem; // "cannot be read (No such file or directory)", "is a directory", ...
};

// A line of an Ice settings file that sets nothing: Ice would pass over it with a warning of
// its process logger.
class SettingsLineError : public SettingsFileError
{
public:
    SettingsLineError(const std::string& path, int number, const std::string& text);
    int number; // from 1
    std::string text;
};

// Throws SettingsLineError for the first line of each file that Ice would pass over as setting
// nothing: a name without "=", or "=" without a name. Comments and empty lines set nothing and
// are fine. Meant for files found readable.
void requireSettingLines(const std::vector<std::string>& paths);

// The files of a list as Ice splits ICE_CONFIG or Ice.Config: at commas, blanks around each name
// dropped.
std::vector<std::string> settingsFileList(const std::string& text);

// The files that ICE_CONFIG names, as Ice splits its value: at commas, blanks around each
// name dropped. Empty when the variable is not set.
std::vector<std::string> settingsFilesOfEnvironment();

// Throws SettingsFileError for the first file of ICE_CONFIG that is not a readable regular file.
void requireReadableSettingsFiles();

// Throws SettingsFileError for the first of the files that is not a readable regular file.
void requireReadableSettingsFiles(const std::vector<std::string>& paths);

// Files in `directory` that look like Ice settings (named ice.* in any case, or *.cfg, *.conf or
// *.config) but that the node does not read: neither local.cfg nor one of `read`, whatever name
// it is read by. Sorted, at most `most` of them, looked for among the directory's first 1,000
// entries; none when the directory cannot be read.
std::vector<std::string> unreadSettingsFiles(const std::string& directory, const std::vector<std::string>& read,
                                             std::size_t most = 3);

// A file that Ice.StdOut or Ice.StdErr names and that the node's user cannot open for appending.
// Found before Ice opens it, as Ice closes the stream it fails to redirect.
class RedirectFileError : public std::runtime_error
{
public:
    RedirectFileError(std::string setting, std::string path, int error);
    std::string setting; // Ice.StdOut or Ice.StdErr
    std::string path;
    int error;
};

// The files that Ice.StdOut and Ice.StdErr name, each opened once for appending (and made when
// missing), both before either takes the place of a standard stream, so that a file that cannot be
// opened stops the start with nothing redirected. Files that were made and never redirected to are
// removed again at the end: a check or a library's start leaves no trace of them.
class RedirectFiles
{
public:
    // Throws RedirectFileError for the first file that cannot be opened.
    RedirectFiles(const std::string& stdOut, const std::string& stdErr);
    RedirectFiles(const RedirectFiles&) = delete;
    RedirectFiles& operator=(const RedirectFiles&) = delete;
    ~RedirectFiles();

    // Points standard output and standard error (when their settings name files) at the files,
    // as Ice would as it makes the communicator; done early, so that the lines of a start that
    // fails before then go there too.
    void redirect();

private:
    // Closes the files, and removes those it made unless they were redirected to.
    void close();

    struct File
    {
        int target; // STDOUT_FILENO or STDERR_FILENO
        std::string path;
        int fd;
        bool made; // did not exist before
    };
    std::vector<File> _files;
    bool _redirected = false;
};

}
