// Opens a buffer as an object and asks every question the views answer
// about every section, symbol and relocation, the way a loader or a dump
// tool would. Used by the mutation test and the stand-alone fuzzing harness:
// whatever the bytes, this must end with a view or a failure, never a crash
// or a read outside the buffer. It also reads everything a loader reads and
// records each wrong success: an answer that claims to be good but cannot be
// (a name or range outside the buffer, contents of another size than the
// section's, a section handle not in the table, more records than the file
// can hold, decoded entries that differ from the per-record queries).
#pragma once

#include "object/CoffObjectView.h"
#include "object/ElfObjectView.h"
#include "object/ObjectView.h"
#include "support/OutputStream.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace vexa::test {

struct WalkResult {
  bool opened = false;
  std::uint64_t sections = 0;
  std::uint64_t symbols = 0;
  std::uint64_t relocations = 0;
  std::uint64_t failures = 0;
  std::uint64_t checksum = 0;
  // What the view claimed wrongly, one line each.
  std::vector<std::string> wrongSuccesses;
};

namespace detail {
template <class T> void consume(WalkResult &result, ValueOrError<T> &value) {
  if (!value) {
    ++result.failures;
    std::string text = describeError(value.takeError());
    result.checksum += text.size();
  }
}
inline bool inside(const ObjectView &view, const void *data, std::size_t size) {
  const std::uint8_t *start = view.buffer().start;
  const std::uint8_t *at = static_cast<const std::uint8_t *>(data);
  if (size == 0)
    return true;
  return at >= start && std::size_t(at - start) <= view.buffer().size &&
         size <= view.buffer().size - std::size_t(at - start);
}

inline void wrong(WalkResult &result, std::string what) {
  result.wrongSuccesses.push_back(std::move(what));
}

// A section handle must be the end handle or one of the table's.
inline void checkSection(const ObjectView &view,
                         const std::vector<ObjectSection> &sections,
                         ObjectSection section, const char *what,
                         WalkResult &result) {
  if (section != view.sectionsEnd() &&
      std::find(sections.begin(), sections.end(), section) == sections.end())
    wrong(result, std::string(what) + ": a section handle not in the table");
}
} // namespace detail

inline void walkSymbol(const ObjectView &view, ObjectSymbol symbol,
                       const std::vector<ObjectSection> &sections,
                       WalkResult &result) {
  auto name = view.symbolName(symbol);
  if (name) {
    result.checksum += name->size();
    if (!detail::inside(view, name->data(), name->size()))
      detail::wrong(result, "symbol name outside the buffer");
  }
  detail::consume(result, name);
  auto flags = view.symbolFlags(symbol);
  if (flags)
    result.checksum += std::uint32_t(*flags);
  detail::consume(result, flags);
  auto address = view.symbolAddress(symbol);
  if (address)
    result.checksum += *address;
  detail::consume(result, address);
  auto value = view.symbolValue(symbol);
  detail::consume(result, value);
  auto kind = view.symbolKind(symbol);
  detail::consume(result, kind);
  auto section = view.symbolSection(symbol);
  if (section) {
    detail::checkSection(view, sections, *section, "symbolSection", result);
    if (*section != view.sectionsEnd())
      result.checksum += view.sectionIndex(*section);
  }
  detail::consume(result, section);
  result.checksum += view.symbolRawValue(symbol) + view.symbolAlignment(symbol) +
                     view.symbolCommonSize(symbol);
  std::string printed;
  StringOutputStream os(printed);
  ErrorValue printError = view.printSymbolName(os, symbol);
  if (printError) {
    ++result.failures;
    discardError(std::move(printError));
  }
  if (auto *elf = view.isElf() ? static_cast<const ElfObjectView *>(&view) : nullptr) {
    result.checksum += elf->symbolSize(symbol) + elf->symbolBinding(symbol) +
                       elf->symbolOther(symbol) + elf->symbolType(symbol);
    auto record = elf->symbolRecord(symbol);
    if (record)
      result.checksum += record->name + record->value + record->sectionIndex;
    detail::consume(result, record);
  }
  if (auto *coff = view.isCoff() ? static_cast<const CoffObjectView *>(&view) : nullptr) {
    ByteRange aux = coff->symbolAuxRecords(symbol);
    if (!detail::inside(view, aux.data(), aux.size()))
      detail::wrong(result, "auxiliary records outside the buffer");
    // Every byte of the auxiliary records: weak-external tag indexes and
    // characteristics, section definitions.
    for (std::uint8_t byte : aux)
      result.checksum += byte;
    result.checksum += std::uint32_t(coff->symbolSectionNumber(symbol)) +
                       coff->symbolStorageClass(symbol) + coff->symbolType(symbol) +
                       coff->symbolAuxCount(symbol);
  }
}

// True when a decoded entry gives what the per-record queries give, a
// failed query being marked in the entry.
inline bool symbolEntryMatches(const ObjectView &view, const SymbolEntry &entry) {
  ObjectSymbol symbol = entry.handle;
  auto name = view.symbolName(symbol);
  auto flags = view.symbolFlags(symbol);
  auto address = view.symbolAddress(symbol);
  auto section = view.symbolSection(symbol);
  bool same =
      bool(name) == !(entry.failed & SymbolEntry::NameFailed) &&
      bool(flags) == !(entry.failed & SymbolEntry::FlagsFailed) &&
      bool(address) == !(entry.failed & SymbolEntry::AddressFailed) &&
      bool(section) == !(entry.failed & SymbolEntry::SectionFailed) &&
      (!name || (name->data() == entry.name.data() && *name == entry.name)) &&
      (!flags || *flags == entry.flags) && (!address || *address == entry.address) &&
      (!section || *section == entry.section);
  // The failures themselves are described where the queries are walked.
  if (!name)
    discardError(name.takeError());
  if (!flags)
    discardError(flags.takeError());
  if (!address)
    discardError(address.takeError());
  if (!section)
    discardError(section.takeError());
  return same;
}

inline bool relocationEntryMatches(const ObjectView &view,
                                   const RelocationEntry &entry,
                                   ObjectRelocation relocation) {
  bool same = entry.handle == relocation &&
              entry.offset == view.relocationOffset(relocation) &&
              entry.type == view.relocationType(relocation) &&
              entry.symbol == view.relocationSymbol(relocation);
  if (auto *elf = view.isElf() ? static_cast<const ElfObjectView *>(&view) : nullptr) {
    auto addend = elf->relocationAddend(relocation);
    same = same && bool(addend) == entry.hasAddend &&
           (!addend || *addend == entry.addend);
    if (!addend)
      discardError(addend.takeError());
  } else {
    same = same && !entry.hasAddend && entry.addend == 0;
  }
  return same;
}

// The handles of a range, stopping with a wrong success when there are more
// than `limit`: no file holds more records than its bytes.
template <class Handle>
std::vector<Handle> boundedHandles(HandleRange<Handle> range, std::uint64_t limit,
                                   const char *what, WalkResult &result) {
  std::vector<Handle> handles;
  for (auto it = range.begin(); it != range.end(); ++it) {
    if (handles.size() > limit) {
      detail::wrong(result, std::string("more ") + what + " than the file can hold");
      break;
    }
    handles.push_back(*it);
  }
  return handles;
}

inline WalkResult walkView(const ObjectView &view) {
  WalkResult result;
  result.opened = true;
  std::uint64_t size = view.buffer().size;
  // The smallest records: a 40-byte section header (ELF32 and COFF), an
  // 8-byte ELF32 relocation without addend, a 16-byte ELF32 symbol.
  std::vector<ObjectSection> sections =
      boundedHandles(view.sections(), size / 40 + 1, "sections", result);
  for (ObjectSection section : sections) {
    ++result.sections;
    auto name = view.sectionName(section);
    if (name) {
      result.checksum += name->size();
      if (!detail::inside(view, name->data(), name->size()))
        detail::wrong(result, "section name outside the buffer");
    }
    detail::consume(result, name);
    auto contents = view.sectionContents(section);
    if (contents) {
      if (!detail::inside(view, contents->data(), contents->size()))
        detail::wrong(result, "section contents outside the buffer");
      if (!view.isSectionVirtual(section) &&
          contents->size() != view.sectionSize(section))
        detail::wrong(result, "section contents of another size than the section");
      // Touch the first and last byte: the range must be real memory.
      if (!contents->empty())
        result.checksum += (*contents)[0] + contents->back();
    }
    detail::consume(result, contents);
    result.checksum += view.sectionAddress(section) + view.sectionIndex(section) +
                       view.sectionSize(section) + view.sectionAlignment(section);
    result.checksum += view.isSectionText(section) + view.isSectionData(section) +
                       view.isSectionZeroFill(section) +
                       view.isSectionVirtual(section) +
                       view.isSectionBitcode(section) +
                       view.isDebugSection(section) +
                       view.isSectionCompressed(section) +
                       view.isSectionTextForSize(section) +
                       view.isSectionDataForSize(section);
    if (auto *coff = view.isCoff() ? static_cast<const CoffObjectView *>(&view) : nullptr)
      result.checksum += coff->sectionCharacteristics(section);
    if (auto *elf = view.isElf() ? static_cast<const ElfObjectView *>(&view) : nullptr)
      result.checksum += elf->sectionType(section) + elf->sectionFlags(section) +
                         elf->sectionFileOffset(section);
    auto target = view.relocatedSection(section);
    if (target)
      detail::checkSection(view, sections, *target, "relocatedSection", result);
    detail::consume(result, target);
    std::string typeName;
    std::vector<ObjectRelocation> relocations =
        boundedHandles(view.relocations(section), size / 8 + 1, "relocations", result);
    for (ObjectRelocation relocation : relocations) {
      ++result.relocations;
      result.checksum += view.relocationOffset(relocation) +
                         view.relocationType(relocation);
      typeName.clear();
      view.relocationTypeName(relocation, typeName);
      result.checksum += typeName.size();
      ObjectSymbol symbol = view.relocationSymbol(relocation);
      if (symbol != view.symbolsEnd())
        walkSymbol(view, symbol, sections, result);
      if (auto *elf = view.isElf() ? static_cast<const ElfObjectView *>(&view) : nullptr) {
        auto addend = elf->relocationAddend(relocation);
        if (addend)
          result.checksum += std::uint64_t(*addend);
        detail::consume(result, addend);
      }
    }
    // The same records decoded in batches.
    std::size_t i = 0;
    for (const RelocationEntry &entry : view.relocationEntries(section)) {
      if (i >= relocations.size()) {
        detail::wrong(result, "more relocation entries than relocations");
        break;
      }
      if (!relocationEntryMatches(view, entry, relocations[i++]))
        detail::wrong(result, "a relocation entry differs from the relocation queries");
    }
    if (i != relocations.size())
      detail::wrong(result, "fewer relocation entries than relocations");
  }
  std::vector<ObjectSymbol> symbols =
      boundedHandles(view.symbols(), size / 16 + 1, "symbols", result);
  for (ObjectSymbol symbol : symbols) {
    ++result.symbols;
    walkSymbol(view, symbol, sections, result);
  }
  std::size_t i = 0;
  for (const SymbolEntry &entry : view.symbolEntries()) {
    if (i >= symbols.size() || entry.handle != symbols[i]) {
      detail::wrong(result, "symbol entries do not follow the symbols");
      break;
    }
    ++i;
    if (!symbolEntryMatches(view, entry))
      detail::wrong(result, "a symbol entry differs from the symbol queries");
  }
  if (i != symbols.size())
    detail::wrong(result, "fewer symbol entries than symbols");
  if (auto *elf = view.isElf() ? static_cast<const ElfObjectView *>(&view) : nullptr) {
    for (ObjectSymbol symbol :
         boundedHandles(elf->dynamicSymbols(), size / 16 + 1, "dynamic symbols", result))
      walkSymbol(view, symbol, sections, result);
    if (auto attributes = elf->buildAttributes()) {
      if (!detail::inside(view, attributes->data(), attributes->size()))
        detail::wrong(result, "build attributes outside the buffer");
      result.checksum += attributes->size();
    }
    // Every section header by index, and one past the table.
    for (std::uint64_t index = 0; index <= sections.size(); ++index) {
      auto header = elf->sectionHeader(index);
      if (header)
        result.checksum += header->type + header->offset + header->size;
      else if (index < sections.size())
        detail::wrong(result, "a section header of the table cannot be read");
      detail::consume(result, header);
    }
    result.checksum += elf->headerFlags() + elf->fileType() + elf->machine();
  }
  if (auto *coff = view.isCoff() ? static_cast<const CoffObjectView *>(&view) : nullptr) {
    result.checksum += coff->imageBase() + coff->machine() + coff->sectionCount() +
                       coff->symbolCount() + coff->stringTableSize() +
                       coff->delayImportCount();
    // Every data directory that construction recorded.
    for (auto directory :
         {coff->importDirectory(), coff->delayImportDirectory(), coff->exportDirectory(),
          coff->baseRelocationDirectory(), coff->debugDirectory(), coff->tlsDirectory(),
          coff->loadConfigDirectory()}) {
      if (!directory)
        continue;
      auto bytes = coff->directoryBytes(*directory);
      if (bytes && !detail::inside(view, bytes->data(), bytes->size()))
        detail::wrong(result, "a data directory outside the buffer");
      if (bytes && !bytes->empty())
        result.checksum += (*bytes)[0] + bytes->back();
      detail::consume(result, bytes);
    }
    // String-table names at every offset a name may use.
    for (std::uint32_t offset = 0; offset < coff->stringTableSize() && offset < 4096;
         offset += 7) {
      auto text = coff->stringAt(offset);
      if (text && !detail::inside(view, text->data(), text->size()))
        detail::wrong(result, "a string-table name outside the buffer");
      detail::consume(result, text);
    }
  }
  for (ObjectSection section : view.dynamicRelocationSections()) {
    detail::checkSection(view, sections, section, "dynamicRelocationSections", result);
    result.checksum += view.sectionIndex(section);
  }
  result.checksum += view.bytesInAddress() + view.formatName().size() +
                     unsigned(view.architecture()) + view.isRelocatableObject();
  auto start = view.startAddress();
  detail::consume(result, start);
  result.checksum += view.makeTriple().str().size();
  return result;
}

// Opens the bytes with their content prepared at once and walks the view;
// with `alsoLazily`, opens them a second time and prepares later.
inline WalkResult walkObject(ByteRange bytes, bool alsoLazily = true) {
  WalkResult result;
  for (bool prepare : {true, false}) {
    if (!prepare && !alsoLazily)
      break;
    auto view = openObjectView(BufferRef(bytes, "walk"), std::nullopt, prepare);
    if (!view) {
      discardError(view.takeError());
      continue;
    }
    if (!prepare) {
      ErrorValue error = (*view)->prepareContent();
      if (error) {
        discardError(std::move(error));
        WalkResult lazy = walkView(**view);
        result.checksum += lazy.checksum;
        result.wrongSuccesses.insert(result.wrongSuccesses.end(),
                                     lazy.wrongSuccesses.begin(),
                                     lazy.wrongSuccesses.end());
        continue;
      }
    }
    WalkResult one = walkView(**view);
    if (prepare) {
      result = std::move(one);
    } else {
      result.checksum += one.checksum;
      result.wrongSuccesses.insert(result.wrongSuccesses.end(),
                                   one.wrongSuccesses.begin(),
                                   one.wrongSuccesses.end());
    }
  }
  return result;
}

} // namespace vexa::test
