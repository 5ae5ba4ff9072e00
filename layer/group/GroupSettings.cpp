// Reading the Collab.* settings.

#include "GroupSettings.h"

#include "SettingsError.h"

namespace collab
{

namespace
{

bool readFlag(const std::shared_ptr<Ice::Properties>& properties, const std::string& name)
{
    const std::string value = properties->getPropertyWithDefault(name, "0");
    if(value != "0" && value != "1")
    {
        throw SettingsError(ErrorKind::Setting, name, name + " is \"" + value + "\": set it to 0 (the default) or 1");
    }
    return value == "1";
}

std::size_t readPositive(const std::shared_ptr<Ice::Properties>& properties, const std::string& name,
                         std::size_t fallback)
{
    const std::string value = properties->getProperty(name);
    if(value.empty())
    {
        return fallback;
    }
    if(value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) == 0)
    {
        throw SettingsError(ErrorKind::Setting, name,
                            name + " is \"" + value + "\": set it to a whole number from 1 to 999999999");
    }
    return std::stoul(value);
}

}

GroupSettings readGroupSettings(const std::shared_ptr<Ice::Properties>& properties)
{
    GroupSettings settings;
    settings.maxEntries = readPositive(properties, "Collab.MaxEntries", GroupSettings::defaultMaxEntries);
    settings.maxEntriesPerHost =
        readPositive(properties, "Collab.MaxEntriesPerHost", GroupSettings::defaultMaxEntriesPerHost);
    settings.closedGroup = readFlag(properties, "Collab.ClosedGroup");
    settings.oneEntryPerContact = readFlag(properties, "Collab.OneEntryPerContact");
    settings.transport = transportFrom(properties);
    return settings;
}

std::vector<KnownSetting> knownGroupSettings()
{
    const GroupSettings defaults = readGroupSettings(Ice::createProperties());
    const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
    return {{"Collab.ClosedGroup", flag(defaults.closedGroup)},
            {"Collab.Transport", defaults.transport == Transport::ssl ? "ssl" : "tcp"},
            {"Collab.MaxEntriesPerHost", std::to_string(defaults.maxEntriesPerHost)},
            {"Collab.MaxEntries", std::to_string(defaults.maxEntries)},
            {"Collab.OneEntryPerContact", flag(defaults.oneEntryPerContact)}};
}

}
