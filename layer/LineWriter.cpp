#include "LineWriter.h"

#include <iostream>
#include <mutex>

namespace collab
{

namespace
{

std::mutex& streamMutex()
{
    static std::mutex mutex;
    return mutex;
}

void writeWhole(std::ostream& out, const std::string& line)
{
    std::lock_guard<std::mutex> lock(streamMutex());
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
}

}

void writeLine(const std::string& line)
{
    writeWhole(std::cout, line);
}

void reportLine(const std::string& line)
{
    writeWhole(std::cerr, line);
}

}
