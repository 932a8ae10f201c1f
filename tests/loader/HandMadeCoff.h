// Hand-made COFF objects for the loader tests, laid out by the object
// tests' COFF writer, and a load that can be inspected between relocation
// processing, resolution and finalization.
#pragma once

#include "LoaderTestSupport.h"

#include "loader/SectionMemoryManager.h"
#include "tests/object/ObjectFixtures.h"

#include <cstring>

namespace vexa::test {

// Section characteristics: contents, access and the alignment field.
constexpr std::uint32_t coffText = 0x60500020;   // code, r-x, 16
constexpr std::uint32_t coffData = 0xC0300040;   // initialized, rw-, 4
constexpr std::uint32_t coffRdata = 0x40300040;  // initialized, r--, 4
constexpr std::uint32_t coffBss = 0xC0300080;    // zero-fill, rw-, 4
constexpr std::uint32_t coffDebug = 0x42100040;  // discardable, r--, 1
constexpr std::uint8_t coffExternal = 2;
constexpr std::uint8_t coffStatic = 3;
constexpr std::uint8_t coffWeakExternal = 105;
constexpr std::uint16_t coffFunctionType = 0x20;

// Specs with every field given (the writer's structures leave the last
// ones to default member initializers).
inline CoffSectionSpec coffSection(std::string name, std::uint32_t characteristics,
                                   Bytes data,
                                   std::vector<CoffRelocationSpec> relocations = {},
                                   std::uint32_t virtualSize = 0) {
  CoffSectionSpec spec;
  spec.name = std::move(name);
  spec.characteristics = characteristics;
  spec.data = std::move(data);
  spec.relocations = std::move(relocations);
  spec.virtualSize = virtualSize;
  return spec;
}

inline CoffSymbolSpec coffSymbol(std::string name, std::uint32_t value,
                                 std::int32_t section, std::uint16_t type = 0,
                                 std::uint8_t storageClass = coffExternal,
                                 std::vector<Bytes> aux = {}) {
  CoffSymbolSpec spec;
  spec.name = std::move(name);
  spec.value = value;
  spec.section = section;
  spec.type = type;
  spec.storageClass = storageClass;
  spec.aux = std::move(aux);
  return spec;
}

constexpr std::uint64_t alignTo(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

inline Bytes buildCoff(std::vector<CoffSectionSpec> sections,
                       std::vector<CoffSymbolSpec> symbols,
                       std::uint16_t machine = 0x8664) {
  CoffFile file;
  file.machine = machine;
  file.sections = std::move(sections);
  file.symbols = std::move(symbols);
  return file.build().bytes;
}

// One load through RuntimeDyld; resolution and finalization are separate
// steps, so the bytes written can be read back in between.
using CoffLoad = SectionLoad;

// Pages below 2 GiB, for objects holding 32-bit absolute addresses.
class LowPageMapper final : public PageMapper {
public:
  PageBlock mapPages(PoolKind kind, std::size_t size, const PageBlock *nearBlock,
                     std::uint32_t flags, ErrorCode &error) override {
    return systemPageMapper().mapPages(kind, size, nearBlock, flags | LowAddressHint,
                                       error);
  }
  ErrorCode protectMappedPages(const PageBlock &block, std::uint32_t flags) override {
    return systemPageMapper().protectMappedPages(block, flags);
  }
  ErrorCode unmapPages(PageBlock &block) override {
    return systemPageMapper().unmapPages(block);
  }
};

} // namespace vexa::test
