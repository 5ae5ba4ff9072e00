// How a peer's text prints: escapes that cannot be mistaken for the text they stand for.

#include "Printable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

using collab::printable;

TEST(Printable, EscapesControlsInvisiblesBackslashesAndInvalidUtf8Only)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac",
         "gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac"}, // grüße €
        {"\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xe0\xa0\x80 \xef\xbf\xbf",
         "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xe0\xa0\x80 \xef\xbf\xbf"}, // U+1F600, U+10FFFF, U+0800, U+FFFF
        {"a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd"},
        {std::string("\0\x1b[2J\x7f", 6), "\\x00\\x1b[2J\\x7f"},
        // C1 controls: U+0080, U+009B (CSI), U+009F; U+00A0 is none.
        {"\xc2\x80|\xc2\x9b"
         "31m|\xc2\x9f|\xc2\xa0",
         "\\xc2\\x80|\\xc2\\x9b"
         "31m|\\xc2\\x9f|\xc2\xa0"},
        // A typed \x0a prints otherwise than an escaped line feed.
        {"\\x0a", "\\x5cx0a"},
        {"\n", "\\x0a"},
        {"a\\b\\\\", "a\\x5cb\\x5c\\x5c"},
        // Characters that print as nothing or reorder the line: a line separator, a right-to-left
        // override, a zero-width space and joiner, a byte-order mark, a tag; beside them the
        // neighbours that print (U+2027, U+202F, U+FEFE).
        {"a\xe2\x80\xa8"
         "b\xe2\x80\xaet\xe2\x80\x8b\xe2\x80\x8d\xef\xbb\xbf\xf3\xa0\x80\x81",
         "a\\xe2\\x80\\xa8"
         "b\\xe2\\x80\\xaet\\xe2\\x80\\x8b\\xe2\\x80\\x8d\\xef\\xbb\\xbf\\xf3\\xa0\\x80\\x81"},
        {"\xe2\x80\xa7\xe2\x80\xaf\xef\xbb\xbe", "\xe2\x80\xa7\xe2\x80\xaf\xef\xbb\xbe"},
        // Code points that are to be ignored when they cannot be shown: a combining grapheme
        // joiner, a variation selector, a supplementary one, an Arabic number sign, a Hangul
        // filler; and printing neighbours (U+0350, U+FE10).
        {"a\xcd\x8f"
         "b\xef\xb8\x8f"
         "c\xf3\xa0\x84\x80\xd8\x80\xe3\x85\xa4|\xcd\x90\xef\xb8\x90",
         "a\\xcd\\x8f"
         "b\\xef\\xb8\\x8f"
         "c\\xf3\\xa0\\x84\\x80\\xd8\\x80\\xe3\\x85\\xa4|\xcd\x90\xef\xb8\x90"},
        // Invalid UTF-8, byte by byte: a lone continuation, bytes that never occur, overlong forms,
        // a surrogate, beyond U+10FFFF, sequences cut short (at the end, and before an ASCII byte).
        {"\x80", "\\x80"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc0\xaf|\xe0\x9f\xbf|\xf0\x8f\xbf\xbf", "\\xc0\\xaf|\\xe0\\x9f\\xbf|\\xf0\\x8f\\xbf\\xbf"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xe2(\xe2\x82\xac\x80", "\\xe2(\xe2\x82\xac\\x80"},
    };
    for(const auto& c : cases)
    {
        EXPECT_EQ(printable(c.first), c.second) << c.second;
    }
}

// Every text of up to two bytes prints as no other does, and without a control byte or a
// backslash that starts no escape.
TEST(Printable, NoTwoShortTextsPrintAlike)
{
    std::set<std::string> printed;
    std::vector<std::string> texts = {""};
    for(int first = 0; first < 256; ++first)
    {
        texts.emplace_back(1, static_cast<char>(first));
        for(int second = 0; second < 256; ++second)
        {
            texts.push_back({static_cast<char>(first), static_cast<char>(second)});
        }
    }
    for(const auto& text : texts)
    {
        const std::string shown = printable(text);
        EXPECT_TRUE(printed.insert(shown).second) << shown;
        for(std::size_t i = 0; i < shown.size(); ++i)
        {
            const auto byte = static_cast<unsigned char>(shown[i]);
            ASSERT_FALSE(byte < 0x20 || byte == 0x7f) << shown;
            ASSERT_TRUE(byte != '\\' || shown.compare(i, 2, "\\x") == 0) << shown;
        }
    }
}

}
