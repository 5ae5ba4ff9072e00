// Text that a peer chose, made safe for the node's lines.

#pragma once

#include <string>

namespace collab
{

// A text that a peer chose, in a form that cannot forge or break the node's lines and cannot
// be mistaken for another text: each byte of a C0 control (0x00-0x1f), of DEL (0x7f), of a C1
// control in UTF-8 (U+0080-U+009F, the bytes c2 80 to c2 9f), of a character that prints as
// nothing or reorders the line (Unicode's format characters: soft hyphen, zero-width and bidi
// marks, the byte-order mark, tags; and U+2028, U+2029), of the backslash (0x5c) and each
// byte that is not part of well-formed UTF-8 is written as \xHH (two lower-case hex digits);
// well-formed UTF-8 otherwise stays as it is. So every backslash in the result starts an
// escape, and the result reads back to the one text it came from.
std::string printable(const std::string& text);

}
