// Ice settings on the node's command line.

#include "IceArguments.h"

#include "SettingsFiles.h"

namespace collab
{

IceArguments iceArgumentsOf(int argc, const char* const argv[])
{
    IceArguments arguments;
    for(int i = 1; i < argc && argv[i]; ++i)
    {
        const std::string argument = argv[i];
        if(argument.compare(0, 2, "--") != 0)
        {
            continue;
        }
        const auto equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const std::string value = equals == std::string::npos ? "1" : argument.substr(equals + 1);
        const auto dot = name.find('.');
        if(dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        {
            continue;
        }
        if(name == "Ice.Config")
        {
            for(auto& file : settingsFileList(value))
            {
                arguments.settingsFiles.push_back(std::move(file));
            }
        }
        else
        {
            arguments.properties[name] = value;
        }
    }
    return arguments;
}

}
