// Opens a buffer as an object and asks every question the views answer
// about every section, symbol and relocation, the way a loader or a dump
// tool would. Used by the mutation test and the stand-alone fuzzing harness:
// whatever the bytes, this must end with a view or a failure, never a crash
// or a read outside the buffer.
#pragma once

#include "object/CoffObjectView.h"
#include "object/ElfObjectView.h"
#include "object/ObjectView.h"
#include "support/OutputStream.h"

#include <cstdint>
#include <string>

namespace vexa::test {

struct WalkResult {
  bool opened = false;
  std::uint64_t sections = 0;
  std::uint64_t symbols = 0;
  std::uint64_t relocations = 0;
  std::uint64_t failures = 0;
  std::uint64_t checksum = 0;
};

namespace detail {
template <class T> void consume(WalkResult &result, ValueOrError<T> &value) {
  if (!value) {
    ++result.failures;
    std::string text = describeError(value.takeError());
    result.checksum += text.size();
  }
}
} // namespace detail

inline void walkSymbol(const ObjectView &view, ObjectSymbol symbol,
                       WalkResult &result) {
  auto name = view.symbolName(symbol);
  if (name)
    result.checksum += name->size();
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
  if (section && *section != view.sectionsEnd())
    result.checksum += view.sectionIndex(*section);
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
  }
  if (auto *coff = view.isCoff() ? static_cast<const CoffObjectView *>(&view) : nullptr) {
    result.checksum += coff->symbolAuxRecords(symbol).size() +
                       std::uint32_t(coff->symbolSectionNumber(symbol));
  }
}

inline WalkResult walkView(const ObjectView &view) {
  WalkResult result;
  result.opened = true;
  for (ObjectSection section : view.sections()) {
    ++result.sections;
    auto name = view.sectionName(section);
    if (name)
      result.checksum += name->size();
    detail::consume(result, name);
    auto contents = view.sectionContents(section);
    if (contents) {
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
    auto target = view.relocatedSection(section);
    detail::consume(result, target);
    std::string typeName;
    for (ObjectRelocation relocation : view.relocations(section)) {
      ++result.relocations;
      result.checksum += view.relocationOffset(relocation) +
                         view.relocationType(relocation);
      typeName.clear();
      view.relocationTypeName(relocation, typeName);
      result.checksum += typeName.size();
      ObjectSymbol symbol = view.relocationSymbol(relocation);
      if (symbol != view.symbolsEnd())
        walkSymbol(view, symbol, result);
      if (auto *elf = view.isElf() ? static_cast<const ElfObjectView *>(&view) : nullptr) {
        auto addend = elf->relocationAddend(relocation);
        if (addend)
          result.checksum += std::uint64_t(*addend);
        detail::consume(result, addend);
      }
    }
  }
  for (ObjectSymbol symbol : view.symbols()) {
    ++result.symbols;
    walkSymbol(view, symbol, result);
  }
  if (auto *elf = view.isElf() ? static_cast<const ElfObjectView *>(&view) : nullptr) {
    for (ObjectSymbol symbol : elf->dynamicSymbols())
      walkSymbol(view, symbol, result);
    if (auto attributes = elf->buildAttributes())
      result.checksum += attributes->size();
  }
  result.checksum += view.dynamicRelocationSections().size();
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
        continue;
      }
    }
    WalkResult one = walkView(**view);
    if (prepare)
      result = one;
    else
      result.checksum += one.checksum;
  }
  return result;
}

} // namespace vexa::test
