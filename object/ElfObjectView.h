// The ELF reader: 32- and 64-bit ELF files in either byte order, read in
// place from a caller's buffer.
#pragma once

#include "object/ObjectView.h"

namespace vexa {

namespace detail {
class ByteReader;
struct ElfClassLayout;
} // namespace detail

class ElfObjectView final : public ObjectView {
public:
  // The decoded fields of one section header.
  struct SectionHeader {
    std::uint64_t index = 0;
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint64_t addressAlign = 0;
    std::uint64_t entrySize = 0;
  };

  // The decoded fields of one symbol record, with where it came from.
  struct SymbolRecord {
    std::uint32_t table = 0;
    std::uint32_t entry = 0;
    std::uint32_t name = 0;
    std::uint8_t info = 0;
    std::uint8_t other = 0;
    std::uint16_t sectionIndex = 0;
    std::uint64_t value = 0;
    std::uint64_t size = 0;

    std::uint8_t binding() const { return info >> 4; }
    std::uint8_t type() const { return info & 0xF; }
    std::uint8_t visibility() const { return other & 3; }
  };

  ErrorValue prepareContent() override;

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
  bool isSectionCompressed(ObjectSection section) const override;
  bool isSectionText(ObjectSection section) const override;
  bool isSectionData(ObjectSection section) const override;
  bool isSectionZeroFill(ObjectSection section) const override;
  bool isSectionVirtual(ObjectSection section) const override;
  bool isSectionBitcode(ObjectSection) const override { return false; }
  bool isSectionStripped(ObjectSection) const override { return false; }
  bool isSectionTextForSize(ObjectSection section) const override;
  bool isSectionDataForSize(ObjectSection section) const override;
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
  std::vector<ObjectSection> dynamicRelocationSections() const override;

  // Records of a checked table decoded once each; the addend of an entry is
  // set for relocations with addends.
  std::size_t readRelocations(ObjectRelocation from, ObjectRelocation end,
                              std::span<RelocationEntry> out) const override;
  std::size_t readSymbols(ObjectSymbol from, ObjectSymbol end,
                          std::span<SymbolEntry> out) const override;

  ObjectSection sectionsBegin() const override;
  ObjectSection sectionsEnd() const override;
  std::uint8_t bytesInAddress() const override { return is64_ ? 8 : 4; }
  std::string_view formatName() const override;
  ArchKind architecture() const override;
  std::vector<std::string> features() const override { return {}; }
  std::optional<std::string_view> cpuName() const override {
    return std::nullopt;
  }
  void setArmSubArchitecture(Triple &) const override {}
  ValueOrError<std::uint64_t> startAddress() const override;
  std::string_view mapDebugSectionName(std::string_view name) const override {
    return name;
  }
  bool isRelocatableObject() const override { return fileType() == 1; }

  // --- ELF facts ---------------------------------------------------------
  // The symbol queries end the process when the record cannot be read; every
  // handle the view hands out can be read.
  std::uint64_t symbolSize(ObjectSymbol symbol) const;
  std::uint8_t symbolBinding(ObjectSymbol symbol) const;
  std::uint8_t symbolOther(ObjectSymbol symbol) const;
  std::uint8_t symbolType(ObjectSymbol symbol) const;
  std::uint32_t sectionType(ObjectSection section) const;
  std::uint64_t sectionFlags(ObjectSection section) const;
  std::uint64_t sectionFileOffset(ObjectSection section) const;
  ValueOrError<std::int64_t> relocationAddend(ObjectRelocation relocation) const;
  // The contents of the first attributes section that begins with 'A'.
  std::optional<ByteRange> buildAttributes() const;
  HandleRange<ObjectSymbol> dynamicSymbols() const;
  std::uint32_t headerFlags() const;
  std::uint16_t fileType() const { return fileType_; }
  std::uint16_t machine() const { return machine_; }
  bool is64Bit() const { return is64_; }

  // The kind symbolKind reports for a symbol of type `type` (st_info's low
  // four bits).
  static ObjectSymbolKind kindOfSymbolType(std::uint8_t type);

  // A symbol handle's raw position: its table's section index and its entry.
  static constexpr std::uint64_t packSymbol(std::uint64_t table,
                                            std::uint64_t entry) {
    return (table << 32) | (entry & 0xFFFFFFFF);
  }

  // Record-level access for loaders and tools.
  ValueOrError<SectionHeader> sectionHeader(std::uint64_t index) const;
  SectionHeader sectionHeader(ObjectSection section) const;
  ValueOrError<SymbolRecord> symbolRecord(ObjectSymbol symbol) const;

private:
  friend ValueOrError<std::unique_ptr<ElfObjectView>>
  createElfObjectView(BufferRef buffer, bool prepareContent);

  ElfObjectView(BufferRef buffer, ObjectViewKind kind, bool is64,
                bool bigEndian);

  detail::ByteReader reader() const;

  // A relocation handle holds its table's section index and the record's
  // position in the file, so that reading a record needs no trip through
  // the section header: bit 63 tells RELA from REL, bit 62 is set when the
  // table's symbols are those of the checked symbol table, bits 40 to 61
  // hold the section index, bits 0 to 39 the file offset of the record.
  static constexpr std::uint64_t relocationWithAddend = std::uint64_t(1) << 63;
  static constexpr std::uint64_t relocationCheckedSymbols = std::uint64_t(1)
                                                            << 62;
  static constexpr unsigned relocationIndexShift = 40;
  static constexpr std::uint64_t relocationIndexLimit = std::uint64_t(1) << 22;
  static constexpr std::uint64_t relocationOffsetMask =
      (std::uint64_t(1) << relocationIndexShift) - 1;

  struct SectionTable {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };
  struct RecordArray {
    std::uint64_t offset = 0;
    std::uint64_t entrySize = 0;
    std::uint64_t count = 0;
    std::uint64_t size = 0;
  };
  struct StringTable {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };

  std::uint64_t sectionHeaderEntrySize() const;
  std::uint64_t symbolEntrySize() const;
  std::uint64_t relocationEntrySize(bool withAddend) const;

  ValueOrError<SectionTable> readSectionTable() const;
  ValueOrError<SectionTable> sectionTable() const;
  SectionHeader decodeSectionHeader(std::uint64_t offset,
                                    std::uint64_t index) const;
  std::uint64_t sectionHeaderOffset(std::uint64_t index) const;
  ValueOrError<ByteRange> contentsOf(const SectionHeader &section) const;
  ValueOrError<RecordArray> recordArray(const SectionHeader &section,
                                        std::uint64_t recordSize) const;
  ValueOrError<std::uint64_t> entryOffset(const RecordArray &array,
                                          std::uint64_t entry) const;
  ValueOrError<StringTable> stringTable(const SectionHeader &section) const;
  ValueOrError<std::optional<StringTable>> sectionNameTable() const;
  ValueOrError<SymbolRecord> readSymbol(std::uint32_t table,
                                        std::uint32_t entry) const;
  ValueOrError<RecordArray> symbolArray(std::uint64_t table) const;
  SymbolRecord decodeSymbol(std::uint32_t table, std::uint32_t entry,
                            std::uint64_t at) const;
  template <const detail::ElfClassLayout &layout, bool foreign>
  static SymbolRecord decodeSymbolOf(detail::ByteReader bytes,
                                     std::uint32_t table, std::uint32_t entry,
                                     std::uint64_t at);
  SymbolRecord symbolOrFatal(ObjectSymbol symbol) const;
  // The queries' paths for what their common case does not cover, kept out
  // of line so that the common case needs no frame of its own.
  // The answers of the common case, from one decoded record of the checked
  // symbol table; nothing when the query must take its slow path.
  // What those answers need of the view, gathered once per query or once
  // per batch of records (the entries a batch writes could otherwise alias
  // the view's fields and force their reload for every record).
  struct SymbolContext {
    const ObjectView *view;
    const std::uint8_t *start;
    std::size_t size;
    std::uint64_t stringsOffset, stringsSize;
    std::uint64_t sectionCount, sectionTable;
    bool relocatable;
    // No machine rule looks at names or values (mapping symbols, code bits).
    bool plainMachine;
    bool clearsCodeBit;
  };
  SymbolContext symbolContext() const;
  static std::optional<std::string_view> fastName(const SymbolContext &context,
                                                  const SymbolRecord &record);
  static std::optional<ObjectSymbolFlags> fastFlags(const SymbolContext &context,
                                                    const SymbolRecord &record);
  template <const detail::ElfClassLayout &layout, bool foreign>
  static std::optional<std::uint64_t> fastAddress(const SymbolContext &context,
                                                  const SymbolRecord &record);
  template <const detail::ElfClassLayout &layout>
  static std::optional<ObjectSection> fastSection(const SymbolContext &context,
                                                  const SymbolRecord &record,
                                                  ObjectSection sectionsEnd);
  // Calls f.template operator()<layout, foreign>() for this file's class and
  // byte order.
  template <class F> decltype(auto) withLayout(F &&f) const;
  template <const detail::ElfClassLayout &layout, bool foreign>
  void decodeSymbols(std::uint32_t table, std::uint64_t first,
                     std::size_t count, std::span<SymbolEntry> out) const;

  template <const detail::ElfClassLayout &layout, bool foreign, bool withAddend>
  void decodeRelocations(detail::ByteReader bytes, std::uint64_t base,
                         std::uint64_t at, std::size_t count,
                         std::span<RelocationEntry> out) const;
  [[gnu::noinline]] ValueOrError<std::string_view>
  symbolNameSlow(ObjectSymbol symbol) const;
  [[gnu::noinline]] ValueOrError<ObjectSymbolFlags>
  symbolFlagsSlow(ObjectSymbol symbol) const;
  [[gnu::noinline]] ValueOrError<std::uint64_t>
  symbolAddressSlow(ObjectSymbol symbol) const;
  std::uint64_t rawValueOf(const SymbolRecord &record) const;
  ValueOrError<ObjectSection> sectionOf(const SymbolRecord &record) const;
  ValueOrError<ObjectSymbolFlags> flagsOf(const SymbolRecord &record,
                                          ObjectSymbol symbol) const;
  ValueOrError<StringTable> stringsOfSymbolTable(std::uint32_t table) const;
  ValueOrError<std::uint32_t> extendedSectionIndex(const SymbolRecord &symbol) const;
  std::uint64_t symbolCount(std::optional<std::uint64_t> table) const;
  bool isRelocationSection(const SectionHeader &section) const {
    return section.type == 9 || section.type == 4;
  }
  // r_offset, symbol index and type of one relocation record.
  struct RelocationFields {
    std::uint64_t offset = 0;
    std::uint64_t symbol = 0;
    std::uint64_t type = 0;
  };
  RelocationFields relocationFields(ObjectRelocation relocation) const;
  template <const detail::ElfClassLayout &layout, bool foreign>
  RelocationFields relocationFieldsOf(detail::ByteReader bytes,
                                      std::uint64_t at) const;
  struct RelocationRange {
    std::uint64_t begin;
    std::uint64_t end;
  };
  RelocationRange relocationRange(ObjectSection section) const;

  // Field positions of this file's class.
  const detail::ElfClassLayout *layout_;
  bool is64_;
  bool bigEndian_;
  // Header fields every record access needs (the header lies in the buffer:
  // creation checked its size).
  std::uint64_t shoff_;
  std::uint16_t machine_;
  std::uint16_t fileType_;
  // 64-bit little-endian MIPS, whose r_info needs reassembling.
  bool mips64LittleEndian_;
  // 64-bit in the host's byte order with the usual r_info: the layout of
  // nearly every object a loader reads, tested first wherever the layout is
  // chosen.
  bool hostLayout_;
  bool prepared_ = false;
  SectionTable preparedTable_;
  std::optional<std::uint64_t> symbolTable_;
  std::optional<std::uint64_t> dynamicSymbolTable_;
  std::optional<std::uint64_t> extendedIndexTable_;
  // The symbol tables as checked by prepareContent, so that symbol reads
  // need not check them again.
  RecordArray symbolArray_;
  RecordArray dynamicSymbolArray_;
  // The symbol table's string table, when it passed its checks.
  std::optional<StringTable> symbolStrings_;

  // What the per-record queries need, set by prepareContent once the tables
  // passed their checks: every record these describe lies in the buffer, so
  // a query needs one compare against a count to know it may read.
  struct CheckedSymbols {
    // The symbol table's section index; none of its records when `count` is 0.
    std::uint64_t table = 0;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    // The checked string table of the names; 0 bytes when it failed its
    // checks (names then take the slow path that reports why).
    std::uint64_t stringsOffset = 0;
    std::uint64_t stringsSize = 0;
  };
  CheckedSymbols checked_;
  // Headers in the checked section table (0 before prepareContent).
  std::uint64_t checkedSectionCount_ = 0;

  // The file offset of a record of the checked symbol table, or false for
  // any other handle.
  bool checkedSymbolOffset(ObjectSymbol symbol, std::uint64_t &at) const {
    std::uint64_t entry = std::uint32_t(symbol.raw());
    if ((symbol.raw() >> 32) != checked_.table || entry >= checked_.count)
      return false;
    at = checked_.offset + entry * symbolEntrySize();
    return true;
  }
  ObjectSymbol relocationSymbolSlow(ObjectRelocation relocation,
                                    std::uint64_t symbol) const;
};

ValueOrError<std::unique_ptr<ElfObjectView>>
createElfObjectView(BufferRef buffer, bool prepareContent);

// Names of the gABI section types ("SHT_PROGBITS", ...; "Unknown" for others)
// and of each machine's relocation types ("R_X86_64_PC32", ...; "Unknown").
std::string_view elfSectionTypeName(std::uint16_t machine, std::uint32_t type);
std::string_view elfRelocationTypeName(std::uint16_t machine,
                                       std::uint32_t type);

} // namespace vexa
