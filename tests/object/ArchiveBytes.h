// Hand-made archive bytes for tests: member headers, the Microsoft form
// with both linker members, and short import objects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::test::archive {

inline std::vector<std::uint8_t> toBytes(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}


inline std::string header(std::string_view name, std::size_t size) {
  char text[61];
  std::snprintf(text, sizeof text, "%-16.16s%-12s%-6s%-6s%-8s%-10zu`\n",
                std::string(name).c_str(), "0", "0", "0", "644", size);
  return std::string(text, 60);
}

inline std::string member(std::string_view name, std::string_view data) {
  std::string text = header(name, data.size()) + std::string(data);
  if (data.size() & 1)
    text += '\n';
  return text;
}

inline std::string be32(std::uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}
inline std::string le32(std::uint32_t value) {
  return {char(value), char(value >> 8), char(value >> 16), char(value >> 24)};
}
inline std::string le16(std::uint16_t value) { return {char(value), char(value >> 8)}; }

// A Microsoft-form archive: both linker members, a long-name table with NUL
// terminators and the given members (names longer than 15 characters go to
// the table). `symbols` maps each name to a member's position.
inline std::string coffArchive(const std::vector<std::pair<std::string, std::string>> &members,
                        const std::vector<std::pair<std::string, std::uint32_t>> &symbols) {
  std::string longNames;
  std::vector<std::string> headerNames;
  for (const auto &m : members) {
    if (m.first.size() > 15) {
      headerNames.push_back("/" + std::to_string(longNames.size()));
      longNames += m.first + std::string(1, '\0');
    } else {
      headerNames.push_back(m.first + "/");
    }
  }
  std::size_t nameBytes = 0;
  for (const auto &s : symbols)
    nameBytes += s.first.size() + 1;
  std::size_t firstSize = 4 + 4 * symbols.size() + nameBytes;
  std::size_t secondSize = 4 + 4 * members.size() + 4 + 2 * symbols.size() + nameBytes;
  auto padded = [](std::size_t size) { return 60 + size + (size & 1); };
  std::size_t at = 8 + padded(firstSize) + padded(secondSize) +
                   (longNames.empty() ? 0 : padded(longNames.size()));
  std::vector<std::uint32_t> offsets;
  for (const auto &m : members) {
    offsets.push_back(std::uint32_t(at));
    at += padded(m.second.size());
  }

  std::string first = be32(std::uint32_t(symbols.size()));
  for (const auto &s : symbols)
    first += be32(offsets[s.second]);
  for (const auto &s : symbols)
    first += s.first + std::string(1, '\0');
  std::vector<std::pair<std::string, std::uint32_t>> sorted = symbols;
  std::sort(sorted.begin(), sorted.end());
  std::string second = le32(std::uint32_t(members.size()));
  for (std::uint32_t offset : offsets)
    second += le32(offset);
  second += le32(std::uint32_t(sorted.size()));
  for (const auto &s : sorted)
    second += le16(std::uint16_t(s.second + 1));
  for (const auto &s : sorted)
    second += s.first + std::string(1, '\0');

  std::string text = "!<arch>\n" + member("/", first) + member("/", second);
  if (!longNames.empty())
    text += member("//", longNames);
  for (std::size_t i = 0; i < members.size(); ++i)
    text += member(headerNames[i], members[i].second);
  return text;
}

// A short import object: header, symbol name, DLL name (and the export name
// for the "export as" name type).
inline std::string shortImport(std::string_view symbol, std::string_view dll, std::uint8_t type,
                        std::uint8_t nameType, std::uint16_t ordinalOrHint = 0,
                        std::string_view exportAs = {}) {
  std::string names = std::string(symbol) + '\0' + std::string(dll) + '\0';
  if (!exportAs.empty())
    names += std::string(exportAs) + '\0';
  return le16(0) + le16(0xFFFF) + le16(0) + le16(0x8664) + le32(0) +
         le32(std::uint32_t(names.size())) + le16(ordinalOrHint) +
         le16(std::uint16_t(type | (nameType << 2))) + names;
}

} // namespace vexa::test::archive
