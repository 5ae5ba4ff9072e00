#pragma once

#include <cctype>
#include <cstddef>
#include <string>

// A readable name for a parameterised case: its index, then its text with every character
// that a test name cannot hold written as '_', cut to a length that a list still shows.
inline std::string caseName(std::size_t index, const std::string& text)
{
    std::string name = std::to_string(index) + "_";
    for(const char c : text.substr(0, 40))
    {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}
