// Windows consoles: a descriptor is a console when its system handle is a
// character device. Text reaches the console as UTF-16 through the wide
// console write, so UTF-8 output shows correctly whatever the console's code
// page; colours are the console's text attributes on the standard-output
// handle, restored to what they were at start-up on reset.
#include "support/ConsoleInternal.h"

#include <atomic>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <versionhelpers.h>

namespace vexa::sys {

namespace {

HANDLE handleOf(int descriptor) {
  if (descriptor < 0)
    return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
}

HANDLE standardOutputHandle() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }

constexpr WORD defaultAttributes =
    FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

WORD readAttributes() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (::GetConsoleScreenBufferInfo(standardOutputHandle(), &info))
    return info.wAttributes;
  return defaultAttributes;
}

// Read while the process starts, before any colour change.
const WORD startupAttributes = readAttributes();

std::atomic<bool> ansiMode{false};

// Colour indices run black, red, green, yellow, blue, magenta, cyan, white:
// bit 0 red, bit 1 green, bit 2 blue. Console attributes put blue in bit 0.
WORD attributeBits(unsigned colour) {
  WORD bits = 0;
  if (colour & 1)
    bits |= FOREGROUND_RED;
  if (colour & 2)
    bits |= FOREGROUND_GREEN;
  if (colour & 4)
    bits |= FOREGROUND_BLUE;
  return bits;
}

} // namespace

bool descriptorIsConsole(int descriptor) {
  HANDLE handle = handleOf(descriptor);
  return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
         ::GetFileType(handle) == FILE_TYPE_CHAR;
}

bool writeConsoleText(int descriptor, const char *bytes, std::size_t count) {
  HANDLE handle = handleOf(descriptor);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
    return false;
  std::u16string wide;
  if (!convertUtf8ToUtf16(std::string_view(bytes, count), wide))
    return false;
  // Consoles before Windows 8 reject writes of more than 32767 units.
  const std::size_t piece =
      ::IsWindows8OrGreater() ? wide.size() : std::size_t(32767);
  const wchar_t *text = reinterpret_cast<const wchar_t *>(wide.data());
  std::size_t left = wide.size();
  while (left > 0) {
    DWORD chunk = DWORD(left < piece ? left : piece);
    DWORD written = 0;
    if (!::WriteConsoleW(handle, text, chunk, &written, nullptr) ||
        written == 0)
      return false;
    text += written;
    left -= written;
  }
  return true;
}

bool consoleUsesAnsi() { return ansiMode.load(std::memory_order_relaxed); }
void setConsoleUsesAnsi(bool enable) {
  ansiMode.store(enable, std::memory_order_relaxed);
}

void consoleChangeColour(unsigned colour, bool bold, bool background) {
  WORD current = readAttributes();
  WORD bits;
  if (colour >= 8) // the saved colour: keep what is there
    bits = background ? WORD((current >> 4) & 7) : WORD(current & 7);
  else
    bits = attributeBits(colour);
  if (bold)
    bits |= FOREGROUND_INTENSITY;
  WORD attributes = background ? WORD((current & 0xFF0F) | (bits << 4))
                               : WORD((current & 0xFFF0) | bits);
  ::SetConsoleTextAttribute(standardOutputHandle(), attributes);
}

void consoleResetColour() {
  ::SetConsoleTextAttribute(standardOutputHandle(), startupAttributes);
}

void consoleReverseColour() {
  WORD current = readAttributes();
  WORD foreground = current & 0x0F;
  WORD background = (current >> 4) & 0x0F;
  ::SetConsoleTextAttribute(standardOutputHandle(),
                            WORD((current & 0xFF00) | (foreground << 4) |
                                 background));
}

} // namespace vexa::sys
