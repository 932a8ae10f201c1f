// Consoles: detecting them, writing text to them, and their colours. On Unix
// a console is a terminal, text goes out as UTF-8 bytes and colours are ANSI
// escape sequences. On Windows a console is a character device, text is
// converted to UTF-16 and written with the wide console call, and colours
// are console text attributes (or ANSI sequences when asked for). One
// implementation per OS in unix/ and windows/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vexa::sys {

bool descriptorIsConsole(int descriptor);

// Writes UTF-8 text to a console as UTF-16. False when nothing was written
// (not a console, text not valid UTF-8, or the console call failed): the
// caller then writes the bytes as they are.
bool writeConsoleText(int descriptor, const char *bytes, std::size_t count);

// Strict conversion: false for anything that is not well-formed UTF-8
// (overlong forms, surrogates, values above U+10FFFF, truncated sequences).
bool convertUtf8ToUtf16(std::string_view text, std::u16string &result);

// Whether colour changes write ANSI sequences rather than console calls.
bool consoleUsesAnsi();
void setConsoleUsesAnsi(bool enable);

// Console-attribute colour changes on the standard-output console. `colour`
// is the index of vexa::Colour (8 means the saved colour).
void consoleChangeColour(unsigned colour, bool bold, bool background);
void consoleResetColour();
void consoleReverseColour();

} // namespace vexa::sys
