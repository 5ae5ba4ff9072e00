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

// The files that ICE_CONFIG names, as Ice splits its value: at commas, blanks around each
// name dropped. Empty when the variable is not set.
std::vector<std::string> settingsFilesOfEnvironment();

// Throws SettingsFileError for the first file of ICE_CONFIG that is not a readable regular file.
void requireReadableSettingsFiles();

// Throws SettingsFileError for the first of the files that is not a readable regular file.
void requireReadableSettingsFiles(const std::vector<std::string>& paths);

}
