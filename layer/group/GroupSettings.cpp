// Reading the Collab.* settings.

#include "GroupSettings.h"

#include "Printable.h"
#include "PropertyIdentity.h"
#include "SettingsError.h"

#include <algorithm>
#include <cctype>

namespace collab
{

namespace
{

// Reads the node's settings strictly: an unknown name or a malformed value throws a SettingsError
// that says what to write instead, and only an absent setting takes its default. Names are checked
// before any value is read. The list of known settings is itself made by reading an empty set of
// properties, so the defaults it shows are those the reader applies.
bool readFlag(const std::shared_ptr<Ice::Properties>& properties, const std::string& name)
{
    const std::string value = properties->getPropertyWithDefault(name, "0");
    if(value != "0" && value != "1")
    {
        throw SettingsError(ErrorKind::Setting, name, name + " is \"" + value + "\": set it to 0 (the default) or 1");
    }
    return value == "1";
}

// Returns the fallback for an unset or empty property; zero is refused like any other bad value
// and never means "no limit".
std::size_t readPositive(const std::shared_ptr<Ice::Properties>& properties, const std::string& name,
                         std::size_t fallback)
{
    const std::string value = properties->getProperty(name);
    if(value.empty())
    {
        return fallback;
    }
    // The order matters: with at most nine characters, all of them digits, std::stoul can neither
    // throw nor overflow. "007" is read as 7, while "000", "-1" and "1e3" are refused.
    if(value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos || std::stoul(value) == 0)
    {
        throw SettingsError(ErrorKind::Setting, name,
                            name + " is \"" + value + "\": set it to a whole number from 1 to 999999999");
    }
    return std::stoul(value);
}

bool isCollabName(const std::string& name)
{
    static const std::string prefix = "collab.";
    // The size is tested first because std::equal reads as many characters of the name as the
    // prefix has. The cast is needed since std::tolower is undefined for negative values.
    return name.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), name.begin(),
                      [](char p, char c) { return p == std::tolower(static_cast<unsigned char>(c)); });
}

// A Collab.* name the node does not know (in any case) is a mistake that would leave the node in
// another mode than the one asked for, such as an open group for Collab.ClosedGrop=1. The list of
// known names is only made for such a name, so that knownGroupSettings, which reads no property,
// never comes back here for it.
void requireKnownNames(const std::shared_ptr<Ice::Properties>& properties)
{
    // All properties are fetched, since asking Ice for the prefix "Collab." would miss a name
    // written as "collab.closedgroup".
    for(const auto& property : properties->getPropertiesForPrefix(""))
    {
        const std::string& name = property.first;
        if(!isCollabName(name) || isIdentityName(name))
        {
            continue;
        }
        const auto known = knownGroupSettings();
        // The comparison is exact, so a known name in the wrong case is refused too, rather than
        // ignored when the settings are read.
        if(std::any_of(known.begin(), known.end(), [&](const KnownSetting& setting) { return setting.name == name; }))
        {
            continue;
        }
        std::string list;
        for(const auto& setting : known)
        {
            list += (list.empty() ? "" : ", ") + setting.name;
        }
        // The loop above skips the names that isIdentityName takes and the list has none of them,
        // so they are added by hand.
        list += ", Collab.Self and Collab.Peer.ID";
        throw SettingsError(ErrorKind::Setting, name,
                            printable(name) +
                                " is no setting of this node: correct its name or remove it; the known "
                                "ones are " +
                                list);
    }
}

}

GroupSettings readGroupSettings(const std::shared_ptr<Ice::Properties>& properties)
{
    // Comes first so that a misspelled name is reported before any value is judged or defaulted.
    requireKnownNames(properties);
    GroupSettings settings;
    settings.maxEntries = readPositive(properties, "Collab.MaxEntries", GroupSettings::defaultMaxEntries);
    settings.maxEntriesPerHost =
        readPositive(properties, "Collab.MaxEntriesPerHost", GroupSettings::defaultMaxEntriesPerHost);
    settings.closedGroup = readFlag(properties, "Collab.ClosedGroup");
    settings.oneEntryPerContact = readFlag(properties, "Collab.OneEntryPerContact");
    settings.transport = transportFrom(properties);
    return settings;
}

// A setting added to readGroupSettings must be added here as well, or requireKnownNames refuses
// every configuration that uses it.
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
