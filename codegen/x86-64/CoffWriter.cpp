// COFF relocatable objects for x86-64 (Microsoft PE/COFF).
//
// COFF relocations carry their addend in the patched field: a REL32 field
// holds what to add to S - (P + 4), an ADDR64 field what to add to S. The
// unwind tables use ADDR32NB (image-relative) references: one ".pdata"
// record (begin, end, unwind data) per function, and one UNWIND_INFO in
// ".xdata" describing the rbp frame every function builds:
//
//   push rbp        UWOP_PUSH_NONVOL rbp
//   mov rbp, rsp    UWOP_SET_FPREG (rbp = rsp + 0)
//   sub rsp, N      UWOP_ALLOC_SMALL / UWOP_ALLOC_LARGE
//
// with the codes in reverse order of the prologue, as the unwinder replays
// them backwards.
//
// COFF has no weak definitions: a global that the linker may have several
// copies of sits alone in a COMDAT section, the first symbol after whose
// section symbol names it. Other members of a group, and the ".pdata" and
// ".xdata" of a function in a COMDAT section, are associated with the
// leader's section, so that they are kept or dropped with it. A symbol the
// module only declares weakly becomes a weak external whose default is an
// absolute zero. Exports and the alignment of common symbols are linker
// directives in ".drectve".
#include "codegen/x86-64/ByteWriterInternal.h"
#include "codegen/x86-64/LoweringInternal.h"

#include "support/OutputStream.h"

#include <string>
#include <vector>

namespace vexa::codegen {

namespace {

constexpr uint32_t IMAGE_SCN_CNT_CODE = 0x20;
constexpr uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x40;
constexpr uint32_t IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x80;
constexpr uint32_t IMAGE_SCN_LNK_INFO = 0x200;
constexpr uint32_t IMAGE_SCN_LNK_REMOVE = 0x800;
constexpr uint32_t IMAGE_SCN_LNK_COMDAT = 0x1000;
constexpr uint32_t IMAGE_SCN_LNK_NRELOC_OVFL = 0x01000000;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

constexpr uint16_t IMAGE_REL_AMD64_ADDR64 = 1;
constexpr uint16_t IMAGE_REL_AMD64_ADDR32NB = 3;
constexpr uint16_t IMAGE_REL_AMD64_REL32 = 4;

constexpr uint8_t IMAGE_SYM_CLASS_EXTERNAL = 2;
constexpr uint8_t IMAGE_SYM_CLASS_STATIC = 3;
constexpr uint8_t IMAGE_SYM_CLASS_WEAK_EXTERNAL = 105;
constexpr uint16_t IMAGE_SYM_DTYPE_FUNCTION = 0x20;
constexpr int16_t IMAGE_SYM_ABSOLUTE = -1;
constexpr uint32_t IMAGE_WEAK_EXTERN_SEARCH_NOLIBRARY = 1;

constexpr uint8_t IMAGE_COMDAT_SELECT_NODUPLICATES = 1;
constexpr uint8_t IMAGE_COMDAT_SELECT_ANY = 2;
constexpr uint8_t IMAGE_COMDAT_SELECT_SAME_SIZE = 3;
constexpr uint8_t IMAGE_COMDAT_SELECT_EXACT_MATCH = 4;
constexpr uint8_t IMAGE_COMDAT_SELECT_ASSOCIATIVE = 5;
constexpr uint8_t IMAGE_COMDAT_SELECT_LARGEST = 6;

constexpr uint8_t UWOP_PUSH_NONVOL = 0, UWOP_ALLOC_LARGE = 1,
                  UWOP_ALLOC_SMALL = 2, UWOP_SET_FPREG = 3;
constexpr uint8_t RegisterRbp = 5;

// Section numbers from here on are reserved: a larger object needs the
// big-object format, which this writer does not produce.
constexpr size_t MaxSections = 0xfeff;

uint8_t selectionCode(ComdatSelection selection) {
  switch (selection) {
  case ComdatSelection::ExactMatch:
    return IMAGE_COMDAT_SELECT_EXACT_MATCH;
  case ComdatSelection::Largest:
    return IMAGE_COMDAT_SELECT_LARGEST;
  case ComdatSelection::NoDeduplicate:
    return IMAGE_COMDAT_SELECT_NODUPLICATES;
  case ComdatSelection::SameSize:
    return IMAGE_COMDAT_SELECT_SAME_SIZE;
  default:
    return IMAGE_COMDAT_SELECT_ANY;
  }
}

uint32_t alignmentField(uint32_t alignment) {
  uint32_t log = 0;
  while ((1u << log) < alignment && log < 13)
    ++log;
  return (log + 1) << 20;
}

// The checksum COMDAT selection compares: CRC-32 (reflected, polynomial
// 0xEDB88320) without the final inversion.
uint32_t comdatChecksum(const std::vector<uint8_t> &bytes) {
  uint32_t crc = 0xffffffff;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return crc;
}

struct Relocation {
  uint32_t offset;
  uint32_t symbol;
  uint16_t type;
};

struct OutSection {
  std::string name;
  uint32_t characteristics = 0;
  std::vector<uint8_t> data;
  uint64_t zeroFillSize = 0;
  std::vector<Relocation> relocations;
  // COMDAT: the selection, and for an associative section the 1-based
  // number of the section it goes with.
  uint8_t selection = 0;
  uint32_t associate = 0;
};

struct OutSymbol {
  std::string name;
  uint32_t value = 0;
  int32_t section = 0;
  uint16_t type = 0;
  uint8_t storageClass = 0;
  // Auxiliary record: a section definition (for section symbols) or a weak
  // external's default symbol.
  bool sectionDefinition = false;
  uint32_t sectionOrdinal = 0;
  bool weakExternal = false;
  uint32_t weakDefault = 0;
};

class CoffWriter {
public:
  // Takes the model's section bytes (their addends are patched in place).
  explicit CoffWriter(ObjectModel &model) : model_(model) {}
  ErrorValue write(OutputStream &out);

private:
  uint32_t addSymbol(OutSymbol symbol) {
    uint32_t index = nextIndex_;
    nextIndex_ += (symbol.sectionDefinition || symbol.weakExternal) ? 2 : 1;
    symbols_.push_back(std::move(symbol));
    return index;
  }
  std::string sectionName(const ObjSection &section) const;
  uint32_t characteristics(const ObjSection &section) const;
  void buildSections();
  void createUnwindSections();
  void buildDirectives();
  void buildSymbols();
  void addModelSymbol(size_t index);
  void fillUnwindTables();
  ErrorValue addRelocations();
  // Symbol index and the value to add in the field.
  std::pair<uint32_t, int64_t> target(uint32_t symbol);
  void writeName(ByteWriter &out, const std::string &name, bool section);

  ObjectModel &model_;
  std::vector<OutSection> sections_;
  // Output position of each model section, and of the unwind tables of
  // each text section.
  std::vector<uint32_t> sectionIndex_;
  std::vector<uint32_t> xdataOf_;
  std::vector<uint32_t> pdataOf_;
  std::vector<OutSymbol> symbols_;
  uint32_t nextIndex_ = 0;
  std::vector<uint32_t> sectionSymbol_;
  std::vector<uint32_t> symbolIndex_;
  // "__imp_" symbols of DLL imports, by model symbol.
  std::vector<uint32_t> importSymbol_;
  StringTableBuilder strings_{4};
};

// Name and characteristics of each kind of section, in SectionKind order.
struct KindFacts {
  const char *name;
  uint32_t characteristics;
};
constexpr KindFacts SectionKinds[] = {
    {".text", IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_MEM_READ},
    {".data", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE},
    {".rdata", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ},
    {".rdata", IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ},
    {".bss", IMAGE_SCN_CNT_UNINITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE},
};

std::string CoffWriter::sectionName(const ObjSection &section) const {
  std::string base = SectionKinds[unsigned(section.kind)].name;
  // The linker sorts "name$suffix" into "name".
  return section.suffix.empty() ? base : base + "$" + section.suffix;
}

uint32_t CoffWriter::characteristics(const ObjSection &section) const {
  uint32_t flags = SectionKinds[unsigned(section.kind)].characteristics;
  if (section.comdat != NoIndex)
    flags |= IMAGE_SCN_LNK_COMDAT;
  return flags | alignmentField(section.alignment);
}

void CoffWriter::buildSections() {
  sectionIndex_.resize(model_.sections.size());
  for (size_t i = 0; i < model_.sections.size(); ++i) {
    const ObjSection &section = model_.sections[i];
    OutSection out;
    out.name = sectionName(section);
    out.characteristics = characteristics(section);
    out.data = std::move(model_.sections[i].bytes);
    out.zeroFillSize = section.zeroFillSize;
    sectionIndex_[i] = uint32_t(sections_.size());
    sections_.push_back(std::move(out));
  }
  // Selections: the leader's section carries the group's; the others go
  // with the leader's section.
  for (const ObjComdat &comdat : model_.comdats) {
    uint32_t leader = model_.symbols[comdat.leaderSymbol].section;
    for (uint32_t member : comdat.sections) {
      OutSection &out = sections_[sectionIndex_[member]];
      if (member == leader) {
        out.selection = selectionCode(comdat.selection);
      } else {
        out.selection = IMAGE_COMDAT_SELECT_ASSOCIATIVE;
        out.associate = sectionIndex_[leader] + 1;
      }
    }
  }
}

void CoffWriter::createUnwindSections() {
  constexpr uint32_t tableFlags = IMAGE_SCN_CNT_INITIALIZED_DATA |
                                  IMAGE_SCN_MEM_READ | (3u << 20); // 4 bytes
  // One pair of tables for the shared text, one per COMDAT function.
  xdataOf_.assign(model_.sections.size(), NoIndex);
  pdataOf_.assign(model_.sections.size(), NoIndex);
  for (const FunctionFrame &frame : model_.frames) {
    if (xdataOf_[frame.section] != NoIndex)
      continue;
    const ObjSection &text = model_.sections[frame.section];
    OutSection xdata, pdata;
    xdata.name = ".xdata";
    pdata.name = ".pdata";
    xdata.characteristics = pdata.characteristics = tableFlags;
    if (text.comdat != NoIndex) {
      xdata.name += "$" + text.suffix;
      pdata.name += "$" + text.suffix;
      xdata.characteristics |= IMAGE_SCN_LNK_COMDAT;
      pdata.characteristics |= IMAGE_SCN_LNK_COMDAT;
      xdata.selection = pdata.selection = IMAGE_COMDAT_SELECT_ASSOCIATIVE;
      xdata.associate = pdata.associate = sectionIndex_[frame.section] + 1;
    }
    xdataOf_[frame.section] = uint32_t(sections_.size());
    sections_.push_back(std::move(xdata));
    pdataOf_[frame.section] = uint32_t(sections_.size());
    sections_.push_back(std::move(pdata));
  }
}

void CoffWriter::fillUnwindTables() {
  for (const FunctionFrame &frame : model_.frames) {
    uint32_t xdataIndex = xdataOf_[frame.section];
    OutSection &xdata = sections_[xdataIndex];
    OutSection &pdata = sections_[pdataOf_[frame.section]];
    ByteWriter info(xdata.data);
    uint32_t infoOffset = uint32_t(info.size());
    std::vector<uint16_t> codes;
    // Each code is (offset after its instruction, operation, information).
    uint16_t afterAlloc = uint16_t(frame.prologueSize);
    if (frame.frameSize > 128) {
      if (frame.frameSize <= 8 * 0xffff) {
        codes.push_back(uint16_t(afterAlloc | (UWOP_ALLOC_LARGE << 8)));
        codes.push_back(uint16_t(frame.frameSize / 8));
      } else {
        codes.push_back(
            uint16_t(afterAlloc | (UWOP_ALLOC_LARGE << 8) | (1 << 12)));
        codes.push_back(uint16_t(frame.frameSize & 0xffff));
        codes.push_back(uint16_t(frame.frameSize >> 16));
      }
    } else if (frame.frameSize != 0) {
      codes.push_back(uint16_t(afterAlloc | (UWOP_ALLOC_SMALL << 8) |
                               ((frame.frameSize / 8 - 1) << 12)));
    }
    codes.push_back(uint16_t(4 | (UWOP_SET_FPREG << 8)));
    codes.push_back(uint16_t(1 | (UWOP_PUSH_NONVOL << 8) | (RegisterRbp << 12)));
    info.u8(1); // version 1, no handler
    info.u8(uint8_t(frame.prologueSize));
    info.u8(uint8_t(codes.size()));
    info.u8(RegisterRbp); // frame register rbp, offset 0
    for (uint16_t slot : codes)
      info.u16(slot);
    if (codes.size() % 2)
      info.u16(0);

    uint32_t textSymbol = sectionSymbol_[sectionIndex_[frame.section]];
    ByteWriter record(pdata.data);
    uint32_t at = uint32_t(record.size());
    pdata.relocations.push_back({at, textSymbol, IMAGE_REL_AMD64_ADDR32NB});
    record.u32(uint32_t(frame.start));
    pdata.relocations.push_back({at + 4, textSymbol, IMAGE_REL_AMD64_ADDR32NB});
    record.u32(uint32_t(frame.start + frame.size));
    pdata.relocations.push_back(
        {at + 8, sectionSymbol_[xdataIndex], IMAGE_REL_AMD64_ADDR32NB});
    record.u32(infoOffset);
  }
}

void CoffWriter::buildDirectives() {
  std::string text;
  for (const ObjSymbol &symbol : model_.symbols) {
    if (symbol.dllExport && symbol.inSymbolTable)
      text += " -export:\"" + symbol.name + "\"" +
              (symbol.type == SymbolType::Function ? "" : ",data");
    if (symbol.isCommon && symbol.commonAlignment > 1) {
      unsigned log = 0;
      while ((uint64_t(1) << log) < symbol.commonAlignment)
        ++log;
      text += " -aligncomm:\"" + symbol.name + "\"," + std::to_string(log);
    }
  }
  if (text.empty())
    return;
  OutSection directives;
  directives.name = ".drectve";
  directives.characteristics =
      IMAGE_SCN_LNK_INFO | IMAGE_SCN_LNK_REMOVE | (1u << 20);
  directives.data.assign(text.begin(), text.end());
  sections_.push_back(std::move(directives));
}

void CoffWriter::addModelSymbol(size_t i) {
  const ObjSymbol &symbol = model_.symbols[i];
  bool defined = symbol.section != NoIndex;
  OutSymbol out;
  out.name = symbol.name;
  out.type = symbol.type == SymbolType::Function ? IMAGE_SYM_DTYPE_FUNCTION : 0;
  if (defined) {
    out.value = uint32_t(symbol.value);
    out.section = int32_t(sectionIndex_[symbol.section] + 1);
  } else {
    out.value = symbol.isCommon ? uint32_t(symbol.size) : 0;
    out.section = 0;
  }
  out.storageClass = symbol.binding == SymbolBinding::Local
                         ? IMAGE_SYM_CLASS_STATIC
                         : IMAGE_SYM_CLASS_EXTERNAL;
  bool plain = defined || symbol.isCommon || symbol.referenced;
  if (plain && !defined && !symbol.isCommon &&
      symbol.binding == SymbolBinding::Weak) {
    OutSymbol fallback;
    fallback.name = ".weak." + symbol.name + ".default";
    fallback.value = 0;
    fallback.section = IMAGE_SYM_ABSOLUTE;
    fallback.type = 0;
    fallback.storageClass = IMAGE_SYM_CLASS_STATIC;
    out.storageClass = IMAGE_SYM_CLASS_WEAK_EXTERNAL;
    out.weakExternal = true;
    out.weakDefault = addSymbol(std::move(fallback));
  }
  if (plain)
    symbolIndex_[i] = addSymbol(std::move(out));
  if (symbol.importReferenced) {
    OutSymbol cell;
    cell.name = "__imp_" + symbol.name;
    cell.value = 0;
    cell.section = 0;
    cell.type = 0;
    cell.storageClass = IMAGE_SYM_CLASS_EXTERNAL;
    importSymbol_[i] = addSymbol(std::move(cell));
  }
}

void CoffWriter::buildSymbols() {
  symbolIndex_.assign(model_.symbols.size(), NoIndex);
  importSymbol_.assign(model_.symbols.size(), NoIndex);
  // The symbol a COMDAT section is selected by must follow that section's
  // own symbol directly.
  std::vector<uint32_t> leaderOf(sections_.size(), NoIndex);
  for (const ObjComdat &comdat : model_.comdats) {
    uint32_t leader = comdat.leaderSymbol;
    leaderOf[sectionIndex_[model_.symbols[leader].section]] = leader;
  }
  sectionSymbol_.resize(sections_.size());
  for (size_t i = 0; i < sections_.size(); ++i) {
    OutSymbol symbol;
    symbol.name = sections_[i].name;
    symbol.section = int32_t(i + 1);
    symbol.storageClass = IMAGE_SYM_CLASS_STATIC;
    symbol.sectionDefinition = true;
    symbol.sectionOrdinal = uint32_t(i);
    sectionSymbol_[i] = addSymbol(std::move(symbol));
    if (leaderOf[i] != NoIndex)
      addModelSymbol(leaderOf[i]);
  }
  for (size_t i = 0; i < model_.symbols.size(); ++i) {
    const ObjSymbol &symbol = model_.symbols[i];
    bool defined = symbol.section != NoIndex;
    if (symbolIndex_[i] != NoIndex || !symbol.inSymbolTable ||
        (!defined && !symbol.isCommon && !symbol.referenced &&
         !symbol.importReferenced))
      continue;
    addModelSymbol(i);
  }
}

std::pair<uint32_t, int64_t> CoffWriter::target(uint32_t symbol) {
  const ObjSymbol &object = model_.symbols[symbol];
  if (!object.inSymbolTable)
    return {sectionSymbol_[sectionIndex_[object.section]], int64_t(object.value)};
  return {symbolIndex_[symbol], 0};
}

ErrorValue CoffWriter::addRelocations() {
  for (size_t i = 0; i < model_.sections.size(); ++i) {
    OutSection &out = sections_[sectionIndex_[i]];
    for (const Fixup &fixup : model_.sections[i].fixups) {
      auto [symbol, adjust] = target(fixup.symbol);
      int64_t addend = fixup.addend + adjust;
      uint16_t type = IMAGE_REL_AMD64_REL32;
      unsigned width = 4;
      switch (fixup.kind) {
      case FixupKind::Branch32:
      case FixupKind::PcRel32:
        // The field counts from its own end.
        addend += 4;
        break;
      case FixupKind::ImportPcRel32:
        symbol = importSymbol_[fixup.symbol];
        addend += 4;
        break;
      case FixupKind::GotPcRel32:
        return createMessageError("Cannot write a GOT reference in a COFF object");
      case FixupKind::Abs64:
        type = IMAGE_REL_AMD64_ADDR64;
        width = 8;
        break;
      }
      ByteWriter(out.data).patch(fixup.offset, uint64_t(addend), width);
      out.relocations.push_back({uint32_t(fixup.offset), symbol, type});
    }
  }
  return ErrorValue::success();
}

void CoffWriter::writeName(ByteWriter &out, const std::string &name,
                           bool section) {
  if (name.size() <= 8) {
    out.text(name);
    out.zeros(8 - name.size());
    return;
  }
  uint32_t offset = strings_.add(name);
  if (!section) {
    out.u32(0);
    out.u32(offset);
    return;
  }
  // A section name points into the string table as "/" and the offset in
  // decimal, or as "//" and six base-64 digits when that does not fit.
  std::string reference;
  if (offset <= 9999999) {
    reference = "/" + std::to_string(offset);
  } else {
    static const char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    reference = "//";
    for (int shift = 30; shift >= 0; shift -= 6)
      reference += digits[(offset >> shift) & 63];
  }
  out.text(reference);
  out.zeros(8 - reference.size());
}

ErrorValue CoffWriter::write(OutputStream &out) {
  buildSections();
  createUnwindSections();
  buildDirectives();
  if (sections_.size() > MaxSections)
    return createMessageError("Cannot write a COFF object of " +
                              std::to_string(sections_.size()) + " sections");
  buildSymbols();
  fillUnwindTables();
  VEXA_TRY(addRelocations());

  // Layout: file header, section headers, then each section's data
  // followed by its relocations, then symbols and strings.
  // Small records gather in `pending`; section contents go to the stream
  // directly.
  std::vector<uint8_t> pending;
  ByteWriter bytes(pending);
  size_t written = 0;
  auto flush = [&]() {
    out.writeBytes(reinterpret_cast<const char *>(pending.data()), pending.size());
    written += pending.size();
    pending.clear();
  };
  auto padTo = [&](size_t offset) { bytes.zeros(offset - written - pending.size()); };
  size_t headers = 20 + 40 * sections_.size();
  std::vector<uint32_t> dataOffset(sections_.size(), 0);
  std::vector<uint32_t> relocationOffset(sections_.size(), 0);
  size_t position = headers;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const OutSection &section = sections_[i];
    if (!section.data.empty()) {
      position = (position + 3) & ~size_t(3);
      dataOffset[i] = uint32_t(position);
      position += section.data.size();
    }
    if (!section.relocations.empty()) {
      position = (position + 1) & ~size_t(1);
      relocationOffset[i] = uint32_t(position);
      size_t count = section.relocations.size();
      // A count that does not fit 16 bits goes into an extra first record.
      position += 10 * (count > 0xffff ? count + 1 : count);
    }
  }
  position = (position + 3) & ~size_t(3);
  size_t symbolTable = position;
  if (symbolTable > UINT32_MAX)
    return createMessageError("Cannot write a COFF object of more than 4 GiB");

  // The whole file goes out in pieces; let the stream make room once.
  out.reserveExtraSpace(symbolTable + 18 * nextIndex_ + strings_.data().size());

  bytes.u16(0x8664);
  bytes.u16(uint16_t(sections_.size()));
  bytes.u32(0); // time stamp
  bytes.u32(uint32_t(symbolTable));
  bytes.u32(nextIndex_);
  bytes.u16(0); // no optional header
  bytes.u16(0); // characteristics
  for (size_t i = 0; i < sections_.size(); ++i) {
    const OutSection &section = sections_[i];
    writeName(bytes, section.name, true);
    bytes.u32(0); // virtual size
    bytes.u32(0); // virtual address
    bytes.u32(uint32_t(section.data.empty() ? section.zeroFillSize
                                            : section.data.size()));
    bytes.u32(dataOffset[i]);
    bytes.u32(relocationOffset[i]);
    bytes.u32(0); // line numbers
    size_t count = section.relocations.size();
    bytes.u16(uint16_t(count > 0xffff ? 0xffff : count));
    bytes.u16(0);
    bytes.u32(section.characteristics |
              (count > 0xffff ? IMAGE_SCN_LNK_NRELOC_OVFL : 0));
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    const OutSection &section = sections_[i];
    if (dataOffset[i]) {
      padTo(dataOffset[i]);
      flush();
      out.writeBytes(reinterpret_cast<const char *>(section.data.data()),
                     section.data.size());
      written += section.data.size();
    }
    if (relocationOffset[i]) {
      padTo(relocationOffset[i]);
      size_t count = section.relocations.size();
      if (count > 0xffff) {
        bytes.u32(uint32_t(count + 1));
        bytes.u32(0);
        bytes.u16(0);
      }
      for (const Relocation &relocation : section.relocations) {
        bytes.u32(relocation.offset);
        bytes.u32(relocation.symbol);
        bytes.u16(relocation.type);
      }
    }
  }
  padTo(symbolTable);
  for (const OutSymbol &symbol : symbols_) {
    writeName(bytes, symbol.name, false);
    bytes.u32(symbol.value);
    bytes.u16(uint16_t(int16_t(symbol.section)));
    bytes.u16(symbol.type);
    bytes.u8(symbol.storageClass);
    bytes.u8(symbol.sectionDefinition || symbol.weakExternal ? 1 : 0);
    if (symbol.sectionDefinition) {
      const OutSection &section = sections_[symbol.sectionOrdinal];
      size_t count = section.relocations.size();
      bytes.u32(uint32_t(section.data.empty() ? section.zeroFillSize
                                              : section.data.size()));
      bytes.u16(uint16_t(count > 0xffff ? 0xffff : count));
      bytes.u16(0);
      bytes.u32(section.characteristics & IMAGE_SCN_LNK_COMDAT
                    ? comdatChecksum(section.data)
                    : 0);
      bytes.u16(uint16_t(section.associate));
      bytes.u8(section.selection);
      bytes.zeros(3);
    } else if (symbol.weakExternal) {
      bytes.u32(symbol.weakDefault);
      bytes.u32(IMAGE_WEAK_EXTERN_SEARCH_NOLIBRARY);
      bytes.zeros(10);
    }
  }
  std::vector<uint8_t> &strings = strings_.data();
  ByteWriter(strings).patch(0, strings.size(), 4);
  bytes.bytes(strings);
  flush();
  return ErrorValue::success();
}

} // namespace

ErrorValue writeCoffObject(ObjectModel &model, OutputStream &out) {
  return CoffWriter(model).write(out);
}

} // namespace vexa::codegen
