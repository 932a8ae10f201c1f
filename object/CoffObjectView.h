// The COFF reader: relocatable COFF objects (plain and big-object), import
// library stubs and PE images, read in place from a caller's buffer.
#pragma once

#include "object/ObjectView.h"

namespace vexa {

namespace detail {
class ByteReader;
struct CoffSymbolLayout;
struct CoffOptionalHeaderLayout;
} // namespace detail

// Where a data directory of an image lies in the buffer. Construction only
// records the position; directoryBytes checks the range before handing it out.
struct CoffDirectoryRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

class CoffObjectView final : public ObjectView {
public:
  static constexpr std::uint64_t fileHeaderSize = 20;
  static constexpr std::uint64_t bigObjectHeaderSize = 56;
  static constexpr std::uint64_t sectionHeaderSize = 40;
  static constexpr std::uint64_t relocationSize = 10;

  ErrorValue prepareContent() override { return ErrorValue::success(); }

  ObjectSymbol nextSymbol(ObjectSymbol symbol) const override;
  ValueOrError<ObjectSymbolFlags>
  symbolFlags(ObjectSymbol symbol) const override;
  ObjectSymbol symbolsBegin() const override;
  ObjectSymbol symbolsEnd() const override;
  ValueOrError<std::string_view> symbolName(ObjectSymbol symbol) const override;
  ValueOrError<std::uint64_t> symbolAddress(ObjectSymbol symbol) const override;
  std::uint64_t symbolRawValue(ObjectSymbol symbol) const override;
  std::uint32_t symbolAlignment(ObjectSymbol symbol) const override;
  std::uint64_t symbolCommonSize(ObjectSymbol symbol) const override;
  ValueOrError<ObjectSymbolKind> symbolKind(ObjectSymbol symbol) const override;
  ValueOrError<ObjectSection>
  symbolSection(ObjectSymbol symbol) const override;

  ObjectSection nextSection(ObjectSection section) const override;
  ValueOrError<std::string_view>
  sectionName(ObjectSection section) const override;
  std::uint64_t sectionAddress(ObjectSection section) const override;
  std::uint64_t sectionIndex(ObjectSection section) const override;
  std::uint64_t sectionSize(ObjectSection section) const override;
  ValueOrError<ByteRange>
  sectionContents(ObjectSection section) const override;
  std::uint64_t sectionAlignment(ObjectSection section) const override;
  bool isSectionCompressed(ObjectSection) const override { return false; }
  bool isSectionText(ObjectSection section) const override;
  bool isSectionData(ObjectSection section) const override;
  bool isSectionZeroFill(ObjectSection section) const override;
  bool isSectionVirtual(ObjectSection section) const override;
  bool isSectionBitcode(ObjectSection section) const override;
  bool isSectionStripped(ObjectSection) const override { return false; }
  bool isDebugSection(ObjectSection section) const override;

  ObjectRelocation relocationsBegin(ObjectSection section) const override;
  ObjectRelocation relocationsEnd(ObjectSection section) const override;
  ValueOrError<ObjectSection>
  relocatedSection(ObjectSection section) const override;
  ObjectRelocation nextRelocation(ObjectRelocation relocation) const override;
  std::uint64_t relocationOffset(ObjectRelocation relocation) const override;
  ObjectSymbol relocationSymbol(ObjectRelocation relocation) const override;
  std::uint64_t relocationType(ObjectRelocation relocation) const override;
  void relocationTypeName(ObjectRelocation relocation,
                          std::string &out) const override;
  std::vector<ObjectSection> dynamicRelocationSections() const override {
    return {};
  }

  std::size_t readRelocations(ObjectRelocation from, ObjectRelocation end,
                              std::span<RelocationEntry> out) const override;
  std::size_t readSymbols(ObjectSymbol from, ObjectSymbol end,
                          std::span<SymbolEntry> out) const override;

  ObjectSection sectionsBegin() const override;
  ObjectSection sectionsEnd() const override;
  std::uint8_t bytesInAddress() const override;
  std::string_view formatName() const override;
  ArchKind architecture() const override;
  std::vector<std::string> features() const override { return {}; }
  std::optional<std::string_view> cpuName() const override {
    return std::nullopt;
  }
  void setArmSubArchitecture(Triple &) const override {}
  ValueOrError<std::uint64_t> startAddress() const override;
  std::string_view mapDebugSectionName(std::string_view name) const override;
  bool isRelocatableObject() const override { return !dataDirectory_; }

  // --- COFF facts --------------------------------------------------------
  std::uint16_t machine() const { return machine_; }
  bool isBigObject() const { return bigObjectHeader_.has_value(); }
  bool isImportLibrary() const { return importLibrary_; }
  bool isPe32() const { return pe32Header_.has_value(); }
  bool isPe32Plus() const { return pe32PlusHeader_.has_value(); }
  std::uint64_t imageBase() const;
  std::uint32_t sectionCount() const { return sectionCount_; }
  std::uint32_t symbolCount() const { return symbolCount_; }
  std::uint32_t stringTableSize() const { return stringTableSize_; }
  std::uint32_t sectionCharacteristics(ObjectSection section) const;
  // The VirtualSize field (an object's zero-fill sections carry their size
  // there).
  std::uint32_t sectionVirtualSize(ObjectSection section) const;
  std::int32_t symbolSectionNumber(ObjectSymbol symbol) const;
  std::uint8_t symbolStorageClass(ObjectSymbol symbol) const;
  std::uint16_t symbolType(ObjectSymbol symbol) const;
  std::uint8_t symbolAuxCount(ObjectSymbol symbol) const;
  // The auxiliary records that follow the symbol (they always lie inside the
  // symbol table; fewer than the count when the table ends first).
  ByteRange symbolAuxRecords(ObjectSymbol symbol) const;
  // The symbol record at a 0-based index of the table (what relocations and
  // weak externals name), or the end of symbols when there is none.
  ObjectSymbol symbolAtIndex(std::uint64_t index) const;
  // The string at `offset` of the string table.
  ValueOrError<std::string_view> stringAt(std::uint32_t offset) const;

  std::optional<CoffDirectoryRange> importDirectory() const {
    return importDirectory_;
  }
  std::optional<CoffDirectoryRange> delayImportDirectory() const {
    return delayImportDirectory_;
  }
  std::uint32_t delayImportCount() const { return delayImportCount_; }
  std::optional<CoffDirectoryRange> exportDirectory() const {
    return exportDirectory_;
  }
  std::optional<CoffDirectoryRange> baseRelocationDirectory() const {
    return baseRelocations_;
  }
  std::optional<CoffDirectoryRange> debugDirectory() const { return debug_; }
  std::optional<CoffDirectoryRange> tlsDirectory() const { return tls_; }
  std::optional<CoffDirectoryRange> loadConfigDirectory() const {
    return loadConfig_;
  }
  ValueOrError<ByteRange> directoryBytes(CoffDirectoryRange range) const;

private:
  friend ValueOrError<std::unique_ptr<CoffObjectView>>
  createCoffObjectView(BufferRef buffer);

  explicit CoffObjectView(BufferRef buffer)
      : ObjectView(ObjectViewKind::Coff, buffer) {}

  // Construction, step by step; the first failing step ends it.
  ErrorValue construct();
  ErrorValue readPeSignature(std::uint64_t &position, bool &hasPeHeader);
  ErrorValue readFileHeaders(std::uint64_t &position, bool hasPeHeader);
  ErrorValue readOptionalHeader(std::uint64_t position);
  ErrorValue readSectionTable(std::uint64_t position);
  void readSymbolTable();
  ErrorValue setUpSymbolTable(std::uint64_t pointer, std::uint32_t count);
  ErrorValue setUpDirectories();

  detail::ByteReader reader() const;
  const detail::CoffSymbolLayout &symbolLayout() const;
  const detail::CoffOptionalHeaderLayout *optionalHeaderLayout() const;
  ValueOrError<std::uint64_t> positionOfAddress(std::uint32_t address) const;
  std::string_view inlineName(std::uint64_t at) const;

  struct SymbolFacts {
    std::uint64_t offset;
    std::uint32_t value;
    std::int32_t sectionNumber;
    std::uint16_t type;
    std::uint8_t storageClass;
    std::uint8_t auxCount;

    bool isExternal() const { return storageClass == 2; }
    bool isWeakExternal() const { return storageClass == 105; }
    bool isFileRecord() const { return storageClass == 103; }
    bool isUndefined() const {
      return isExternal() && sectionNumber == 0 && value == 0;
    }
    bool isCommon() const {
      return isExternal() && sectionNumber == 0 && value != 0;
    }
    bool isSectionDefinition() const {
      return auxCount != 0 &&
             (storageClass == 3 || (isExternal() && sectionNumber == -1));
    }
    bool hasReservedSection() const { return sectionNumber <= 0; }
  };
  SymbolFacts symbolFacts(ObjectSymbol symbol) const;
  template <const detail::CoffSymbolLayout &layout>
  static SymbolFacts decodeSymbol(detail::ByteReader bytes, std::uint64_t at);
  // The size of one record of the symbol table in use.
  std::uint64_t symbolEntrySize() const;
  ValueOrError<std::uint64_t> sectionByNumber(std::int32_t number) const;
  // The per-symbol answers from one decoded record.
  ObjectSymbolFlags flagsOf(const SymbolFacts &facts) const;
  ValueOrError<std::uint64_t> addressOf(const SymbolFacts &facts,
                                        ObjectSymbolFlags flags) const;
  ValueOrError<ObjectSection> sectionOf(const SymbolFacts &facts) const;
  ValueOrError<std::string_view> nameOf(std::uint64_t at) const;
  template <const detail::CoffSymbolLayout &layout>
  std::size_t decodeSymbols(std::uint64_t at, std::uint64_t stop,
                            std::span<SymbolEntry> out) const;

  struct RelocationTable {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    // Why a section with relocations yields none: the table leaves the
    // buffer, or the section has an address (relocations then make no sense).
    enum class Problem { None, Truncated, NonZeroAddress } problem =
        Problem::None;
  };
  RelocationTable relocationTable(ObjectSection section) const;

  std::optional<std::uint64_t> fileHeader_;
  std::optional<std::uint64_t> bigObjectHeader_;
  std::optional<std::uint64_t> pe32Header_;
  std::optional<std::uint64_t> pe32PlusHeader_;
  std::optional<std::uint64_t> dataDirectory_;
  std::uint32_t dataDirectoryCount_ = 0;
  std::uint64_t sectionTable_ = 0;
  std::uint32_t sectionCount_ = 0;
  std::optional<std::uint64_t> symbolTable_;
  std::optional<std::uint64_t> bigObjectSymbolTable_;
  std::uint32_t symbolCount_ = 0;
  std::uint64_t stringTable_ = 0;
  std::uint32_t stringTableSize_ = 0;
  std::optional<CoffDirectoryRange> importDirectory_;
  std::optional<CoffDirectoryRange> delayImportDirectory_;
  std::uint32_t delayImportCount_ = 0;
  std::optional<CoffDirectoryRange> exportDirectory_;
  std::optional<CoffDirectoryRange> baseRelocations_;
  std::optional<CoffDirectoryRange> debug_;
  std::optional<CoffDirectoryRange> tls_;
  std::optional<CoffDirectoryRange> loadConfig_;
  std::uint16_t machine_ = 0;
  bool importLibrary_ = false;
};

ValueOrError<std::unique_ptr<CoffObjectView>>
createCoffObjectView(BufferRef buffer);

// The name of a relocation type of a machine ("IMAGE_REL_AMD64_REL32", ...;
// "Unknown" for others).
std::string_view coffRelocationTypeName(std::uint16_t machine, std::uint64_t type);

} // namespace vexa
