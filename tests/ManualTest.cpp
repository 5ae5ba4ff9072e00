// The manual page against the binary: every Collab.* setting the node knows is described, with
// the default the node applies when the setting is not given.

#include "GroupSettings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace
{

// Each setting's paragraph of the SETTINGS section (from its ".BR Collab.X=" or ".BI Collab.X="
// heading to the next .TP or .SH), by name.
std::map<std::string, std::string> settingParagraphs(const std::string& manual)
{
    std::map<std::string, std::string> found;
    const auto settings = manual.find("\n.SH SETTINGS\n");
    if(settings == std::string::npos)
    {
        return found;
    }
    const auto end = manual.find("\n.SH ", settings + 1);
    std::istringstream section(manual.substr(settings, end - settings));
    const std::regex heading(R"(^\.B[RI] (Collab\.[A-Za-z]+)=.*$)");
    std::string line;
    std::string current;
    while(std::getline(section, line))
    {
        std::smatch match;
        if(std::regex_match(line, match, heading))
        {
            current = match[1];
            found[current];
        }
        else if(line == ".TP" || line.rfind(".SH", 0) == 0)
        {
            current.clear();
        }
        else if(!current.empty())
        {
            found[current] += line + "\n";
        }
    }
    return found;
}

TEST(Manual, GivesEverySettingWithTheDefaultTheNodeApplies)
{
    std::ifstream file(COLLAB_MANUAL_PAGE);
    ASSERT_TRUE(file) << COLLAB_MANUAL_PAGE;
    std::stringstream manual;
    manual << file.rdbuf();
    const auto paragraphs = settingParagraphs(manual.str());

    const auto known = collab::knownGroupSettings();
    ASSERT_FALSE(known.empty());
    for(const auto& setting : known)
    {
        SCOPED_TRACE(setting.name);
        const auto paragraph = paragraphs.find(setting.name);
        ASSERT_NE(paragraph, paragraphs.end()) << "the manual does not describe " << setting.name;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(paragraph->second, match, std::regex(R"(^Default (\S+?)[:,.]?(\s|$))")))
            << paragraph->second;
        EXPECT_EQ(match[1].str(), setting.defaultValue) << paragraph->second;
    }
    // And no setting the node does not know.
    EXPECT_EQ(paragraphs.size(), known.size());
}

}
