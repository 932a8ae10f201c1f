// ELF64 relocatable objects for x86-64 (System V psABI).
//
// Every relocation carries an explicit addend (SHT_RELA): the fields in the
// code stay zero. Calls use R_X86_64_PLT32, so that a call to a function
// outside the object can go through a stub or a PLT entry, while a call
// inside it resolves directly; addresses that may be anywhere are loaded
// from a GOT entry (R_X86_64_REX_GOTPCRELX, which a linker may turn back
// into a lea when the target turns out to be near). Symbols without a
// symbol-table entry (private linkage) are reached through their section's
// symbol with their offset in the addend.
//
// Comdat groups become SHT_GROUP sections placed before their members, as
// the gABI requires. ".eh_frame" holds one CIE and one FDE per function,
// with pc-relative 32-bit pointers (encoding 0x1b), and the CFA rules of
// the rbp frame every function has. An empty ".note.GNU-stack" says that
// the code needs no executable stack.
#include "codegen/x86-64/ByteWriterInternal.h"
#include "codegen/x86-64/LoweringInternal.h"

#include "support/OutputStream.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vexa::codegen {

namespace {

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_GROUP = 17;

constexpr uint64_t SHF_WRITE = 0x1;
constexpr uint64_t SHF_ALLOC = 0x2;
constexpr uint64_t SHF_EXECINSTR = 0x4;
constexpr uint64_t SHF_INFO_LINK = 0x40;
constexpr uint64_t SHF_GROUP = 0x200;

constexpr uint32_t R_X86_64_64 = 1;
constexpr uint32_t R_X86_64_PC32 = 2;
constexpr uint32_t R_X86_64_PLT32 = 4;
constexpr uint32_t R_X86_64_REX_GOTPCRELX = 42;

constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3;
constexpr uint16_t SHN_COMMON = 0xfff2;
// Section indexes from here on are reserved; this writer does not use the
// extended-index table.
constexpr uint32_t SHN_LORESERVE = 0xff00;

// DWARF call-frame instructions used in ".eh_frame".
constexpr uint8_t DW_CFA_advance_loc = 0x40;
constexpr uint8_t DW_CFA_offset = 0x80;
constexpr uint8_t DW_CFA_advance_loc1 = 0x02;
constexpr uint8_t DW_CFA_advance_loc2 = 0x03;
constexpr uint8_t DW_CFA_advance_loc4 = 0x04;
constexpr uint8_t DW_CFA_def_cfa = 0x0c;
constexpr uint8_t DW_CFA_def_cfa_register = 0x0d;
constexpr uint8_t DW_CFA_def_cfa_offset = 0x0e;
// DWARF numbers of the registers involved.
constexpr uint8_t DwarfRbp = 6, DwarfRsp = 7, DwarfReturnAddress = 16;

struct Relocation {
  uint64_t offset;
  uint32_t symbol;
  uint32_t type;
  int64_t addend;
};

struct OutSection {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  uint64_t flags = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t alignment = 1;
  uint64_t entrySize = 0;
  // The bytes: the section's own, or those of the model's section.
  std::vector<uint8_t> data;
  const std::vector<uint8_t> *borrowed = nullptr;
  uint64_t noBitsSize = 0;
  uint64_t fileOffset = 0;

  const std::vector<uint8_t> &bytes() const { return borrowed ? *borrowed : data; }
  uint64_t size() const {
    return type == SHT_NOBITS ? noBitsSize : bytes().size();
  }
};

struct OutSymbol {
  uint32_t name;
  uint8_t info;
  uint8_t other;
  uint16_t section;
  uint64_t value;
  uint64_t size;
};

// Name, type and flags of each kind of section, in SectionKind order.
struct KindFacts {
  const char *name;
  uint32_t type;
  uint64_t flags;
};
constexpr KindFacts SectionKinds[] = {
    {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR},
    {".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".rodata", SHT_PROGBITS, SHF_ALLOC},
    {".data.rel.ro", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE},
    {".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE},
};

const KindFacts &factsOf(const ObjSection &section) {
  return SectionKinds[unsigned(section.kind)];
}

std::string sectionName(const ObjSection &section) {
  std::string base = factsOf(section).name;
  return section.suffix.empty() ? base : base + "." + section.suffix;
}

void advance(ByteWriter &cfi, uint64_t delta) {
  if (delta == 0)
    return;
  if (delta < 64) {
    cfi.u8(uint8_t(DW_CFA_advance_loc | delta));
  } else if (delta <= 0xff) {
    cfi.u8(DW_CFA_advance_loc1);
    cfi.u8(uint8_t(delta));
  } else if (delta <= 0xffff) {
    cfi.u8(DW_CFA_advance_loc2);
    cfi.u16(uint16_t(delta));
  } else {
    cfi.u8(DW_CFA_advance_loc4);
    cfi.u32(uint32_t(delta));
  }
}

class ElfWriter {
public:
  explicit ElfWriter(const ObjectModel &model) : model_(model) {}
  ErrorValue write(OutputStream &out);

private:
  uint32_t addSection(OutSection section) {
    sections_.push_back(std::move(section));
    return uint32_t(sections_.size() - 1);
  }
  void buildSymbols();
  uint32_t addSymbol(std::string_view name, uint8_t binding, uint8_t type,
                     uint8_t other, uint32_t section, uint64_t value,
                     uint64_t size);
  // The symbol index and addend adjustment a fixup against `symbol` uses.
  std::pair<uint32_t, int64_t> target(uint32_t symbol) const;
  std::vector<Relocation> relocationsOf(const ObjSection &section) const;
  void buildEhFrame(OutSection &ehFrame, std::vector<Relocation> &relocations);
  OutSection relaSection(const std::string &name,
                         const std::vector<Relocation> &relocations,
                         uint32_t target, uint64_t extraFlags) const;

  const ObjectModel &model_;
  std::vector<OutSection> sections_;
  // ELF section index of each model section and of each comdat's group.
  std::vector<uint32_t> sectionIndex_;
  std::vector<uint32_t> groupIndex_;
  StringTableBuilder strings_{1};
  std::vector<OutSymbol> symbols_;
  std::vector<uint32_t> sectionSymbol_;
  std::vector<uint32_t> symbolIndex_;
  std::vector<uint32_t> signature_;
  uint32_t firstGlobal_ = 0;
  uint32_t symtabIndex_ = 0;
};

uint32_t ElfWriter::addSymbol(std::string_view name, uint8_t binding,
                              uint8_t type, uint8_t other, uint32_t section,
                              uint64_t value, uint64_t size) {
  uint32_t nameOffset = name.empty() ? 0 : strings_.add(name);
  symbols_.push_back({nameOffset, uint8_t((binding << 4) | type), other,
                      uint16_t(section), value, size});
  return uint32_t(symbols_.size() - 1);
}

void ElfWriter::buildSymbols() {
  symbols_.push_back({0, 0, 0, 0, 0, 0});
  sectionSymbol_.resize(model_.sections.size());
  for (size_t i = 0; i < model_.sections.size(); ++i)
    sectionSymbol_[i] = addSymbol({}, STB_LOCAL, STT_SECTION, 0,
                                  sectionIndex_[i], 0, 0);
  symbolIndex_.assign(model_.symbols.size(), 0);
  auto add = [&](size_t i) {
    const ObjSymbol &symbol = model_.symbols[i];
    uint8_t binding = symbol.binding == SymbolBinding::Local   ? STB_LOCAL
                      : symbol.binding == SymbolBinding::Weak ? STB_WEAK
                                                              : STB_GLOBAL;
    uint8_t type = symbol.type == SymbolType::Function ? STT_FUNC
                   : symbol.type == SymbolType::Object ? STT_OBJECT
                                                       : STT_NOTYPE;
    uint8_t other = symbol.visibility == Visibility::Hidden      ? 2
                    : symbol.visibility == Visibility::Protected ? 3
                                                                 : 0;
    uint32_t section = 0;
    uint64_t value = symbol.value;
    if (symbol.isCommon) {
      section = SHN_COMMON;
      value = symbol.commonAlignment;
    } else if (symbol.section != NoIndex) {
      section = sectionIndex_[symbol.section];
    } else {
      // An undefined symbol has no type of its own in the files linkers
      // expect.
      type = STT_NOTYPE;
    }
    symbolIndex_[i] = addSymbol(symbol.name, binding, type, other, section,
                                value, symbol.size);
  };
  auto written = [](const ObjSymbol &symbol) {
    return symbol.inSymbolTable &&
           (symbol.section != NoIndex || symbol.isCommon || symbol.referenced ||
            symbol.importReferenced);
  };
  for (size_t i = 0; i < model_.symbols.size(); ++i)
    if (written(model_.symbols[i]) &&
        model_.symbols[i].binding == SymbolBinding::Local)
      add(i);
  // A group whose name no global value carries is signed by a local
  // symbol of that name at the start of its first member.
  signature_.assign(model_.comdats.size(), 0);
  for (size_t i = 0; i < model_.comdats.size(); ++i) {
    const ObjComdat &comdat = model_.comdats[i];
    if (comdat.sections.empty() || comdat.leaderSymbol != NoIndex)
      continue;
    signature_[i] = addSymbol(comdat.name, STB_LOCAL, STT_NOTYPE, 0,
                              sectionIndex_[comdat.sections.front()], 0, 0);
  }
  firstGlobal_ = uint32_t(symbols_.size());
  for (size_t i = 0; i < model_.symbols.size(); ++i)
    if (written(model_.symbols[i]) &&
        model_.symbols[i].binding != SymbolBinding::Local)
      add(i);
  for (size_t i = 0; i < model_.comdats.size(); ++i) {
    uint32_t leader = model_.comdats[i].leaderSymbol;
    if (leader != NoIndex)
      signature_[i] = model_.symbols[leader].inSymbolTable
                          ? symbolIndex_[leader]
                          : sectionSymbol_[model_.symbols[leader].section];
  }
}

std::pair<uint32_t, int64_t> ElfWriter::target(uint32_t symbol) const {
  const ObjSymbol &object = model_.symbols[symbol];
  if (!object.inSymbolTable)
    return {sectionSymbol_[object.section], int64_t(object.value)};
  return {symbolIndex_[symbol], 0};
}

std::vector<Relocation> ElfWriter::relocationsOf(const ObjSection &section) const {
  std::vector<Relocation> relocations;
  relocations.reserve(section.fixups.size());
  for (const Fixup &fixup : section.fixups) {
    auto [symbol, adjust] = target(fixup.symbol);
    uint32_t type = R_X86_64_64;
    switch (fixup.kind) {
    case FixupKind::Branch32:
      type = R_X86_64_PLT32;
      break;
    case FixupKind::PcRel32:
      type = R_X86_64_PC32;
      break;
    case FixupKind::GotPcRel32:
    case FixupKind::ImportPcRel32:
      type = R_X86_64_REX_GOTPCRELX;
      break;
    case FixupKind::Abs64:
      type = R_X86_64_64;
      break;
    }
    relocations.push_back({fixup.offset, symbol, type, fixup.addend + adjust});
  }
  return relocations;
}

void ElfWriter::buildEhFrame(OutSection &ehFrame,
                             std::vector<Relocation> &relocations) {
  ByteWriter cfi(ehFrame.data);
  // CIE: version 1, augmentation "zR" (the FDEs' pointer encoding follows
  // in the augmentation data), code alignment 1, data alignment -8, return
  // address in DWARF register 16; on entry the CFA is rsp + 8 and the
  // return address is saved at CFA - 8.
  cfi.u32(0);
  cfi.u32(0);
  cfi.u8(1);
  cfi.text(std::string_view("zR\0", 3));
  cfi.uleb(1);
  cfi.sleb(-8);
  cfi.u8(DwarfReturnAddress);
  cfi.uleb(1);
  cfi.u8(0x1b); // pc-relative, signed 4 bytes
  cfi.u8(DW_CFA_def_cfa);
  cfi.uleb(DwarfRsp);
  cfi.uleb(8);
  cfi.u8(DW_CFA_offset | DwarfReturnAddress);
  cfi.uleb(1);
  cfi.alignTo(8);
  cfi.patch(0, cfi.size() - 4, 4);

  for (const FunctionFrame &frame : model_.frames) {
    size_t start = cfi.size();
    cfi.u32(0);
    cfi.u32(uint32_t(cfi.size()));
    relocations.push_back({cfi.size(), sectionSymbol_[frame.section],
                           R_X86_64_PC32, int64_t(frame.start)});
    cfi.u32(0);
    cfi.u32(uint32_t(frame.size));
    cfi.uleb(0);
    // push rbp: the CFA is rsp + 16 and rbp is saved at CFA - 16.
    advance(cfi, 1);
    cfi.u8(DW_CFA_def_cfa_offset);
    cfi.uleb(16);
    cfi.u8(DW_CFA_offset | DwarfRbp);
    cfi.uleb(2);
    // mov rbp, rsp: the CFA follows rbp from here on, whatever rsp does.
    advance(cfi, 3);
    cfi.u8(DW_CFA_def_cfa_register);
    cfi.uleb(DwarfRbp);
    // pop rbp: back to the entry rule.
    advance(cfi, frame.popOffset + 1 - 4);
    cfi.u8(DW_CFA_def_cfa);
    cfi.uleb(DwarfRsp);
    cfi.uleb(8);
    cfi.alignTo(8);
    cfi.patch(start, cfi.size() - start - 4, 4);
  }
}

OutSection ElfWriter::relaSection(const std::string &name,
                                  const std::vector<Relocation> &relocations,
                                  uint32_t target, uint64_t extraFlags) const {
  OutSection rela;
  rela.name = ".rela" + name;
  rela.type = SHT_RELA;
  rela.flags = SHF_INFO_LINK | extraFlags;
  rela.link = symtabIndex_;
  rela.info = target;
  rela.alignment = 8;
  rela.entrySize = 24;
  // One record of three little-endian words per relocation.
  rela.data.resize(24 * relocations.size());
  uint8_t *at = rela.data.data();
  auto word = [&at](uint64_t value) {
    for (int i = 0; i < 8; ++i)
      *at++ = uint8_t(value >> (8 * i));
  };
  for (const Relocation &relocation : relocations) {
    word(relocation.offset);
    word((uint64_t(relocation.symbol) << 32) | relocation.type);
    word(uint64_t(relocation.addend));
  }
  return rela;
}

ErrorValue ElfWriter::write(OutputStream &out) {
  sections_.push_back({});
  // Groups come before their members.
  groupIndex_.assign(model_.comdats.size(), 0);
  for (size_t i = 0; i < model_.comdats.size(); ++i) {
    if (model_.comdats[i].sections.empty())
      continue;
    OutSection group;
    group.name = ".group";
    group.type = SHT_GROUP;
    group.alignment = 4;
    group.entrySize = 4;
    groupIndex_[i] = addSection(std::move(group));
  }
  // Contents, each followed by its relocations; the relocation sections
  // are filled in once the symbols are known.
  sectionIndex_.resize(model_.sections.size());
  std::vector<uint32_t> relaIndex(model_.sections.size(), 0);
  for (size_t i = 0; i < model_.sections.size(); ++i) {
    const ObjSection &section = model_.sections[i];
    OutSection content;
    content.name = sectionName(section);
    content.type = factsOf(section).type;
    content.flags = factsOf(section).flags;
    if (section.comdat != NoIndex && groupIndex_[section.comdat] != 0)
      content.flags |= SHF_GROUP;
    content.alignment = section.alignment;
    if (content.type == SHT_NOBITS) {
      content.noBitsSize = section.zeroFillSize;
    } else {
      content.borrowed = &section.bytes;
    }
    sectionIndex_[i] = addSection(std::move(content));
    if (!section.fixups.empty())
      relaIndex[i] = addSection({});
  }
  uint32_t ehFrameIndex = 0, ehRelaIndex = 0;
  if (!model_.frames.empty()) {
    OutSection ehFrame;
    ehFrame.name = ".eh_frame";
    ehFrame.flags = SHF_ALLOC;
    ehFrame.alignment = 8;
    ehFrameIndex = addSection(std::move(ehFrame));
    ehRelaIndex = addSection({});
  }
  OutSection noteStack;
  noteStack.name = ".note.GNU-stack";
  addSection(std::move(noteStack));
  symtabIndex_ = addSection({});
  uint32_t strtabIndex = addSection({});
  uint32_t shstrtabIndex = addSection({});
  if (sections_.size() >= SHN_LORESERVE)
    return createMessageError("Cannot write an ELF object of " +
                              std::to_string(sections_.size()) + " sections");

  buildSymbols();

  for (size_t i = 0; i < model_.sections.size(); ++i) {
    if (!relaIndex[i])
      continue;
    const OutSection &content = sections_[sectionIndex_[i]];
    sections_[relaIndex[i]] =
        relaSection(content.name, relocationsOf(model_.sections[i]),
                    sectionIndex_[i], content.flags & SHF_GROUP);
  }
  if (ehFrameIndex) {
    std::vector<Relocation> relocations;
    buildEhFrame(sections_[ehFrameIndex], relocations);
    sections_[ehRelaIndex] =
        relaSection(".eh_frame", relocations, ehFrameIndex, 0);
  }
  for (size_t i = 0; i < model_.comdats.size(); ++i) {
    if (!groupIndex_[i])
      continue;
    OutSection &group = sections_[groupIndex_[i]];
    group.link = symtabIndex_;
    group.info = signature_[i];
    ByteWriter members(group.data);
    members.u32(1); // GRP_COMDAT
    for (uint32_t member : model_.comdats[i].sections) {
      members.u32(sectionIndex_[member]);
      if (relaIndex[member])
        members.u32(relaIndex[member]);
    }
  }

  OutSection &symtab = sections_[symtabIndex_];
  symtab.name = ".symtab";
  symtab.type = SHT_SYMTAB;
  symtab.link = strtabIndex;
  symtab.info = firstGlobal_;
  symtab.alignment = 8;
  symtab.entrySize = 24;
  ByteWriter entries(symtab.data);
  for (const OutSymbol &symbol : symbols_) {
    entries.u32(symbol.name);
    entries.u8(symbol.info);
    entries.u8(symbol.other);
    entries.u16(symbol.section);
    entries.u64(symbol.value);
    entries.u64(symbol.size);
  }
  OutSection &strtab = sections_[strtabIndex];
  strtab.name = ".strtab";
  strtab.type = SHT_STRTAB;
  strtab.data = std::move(strings_.data());

  StringTableBuilder sectionNames(1);
  std::vector<uint32_t> nameOffsets(sections_.size(), 0);
  sections_[shstrtabIndex].name = ".shstrtab";
  sections_[shstrtabIndex].type = SHT_STRTAB;
  for (size_t i = 1; i < sections_.size(); ++i)
    nameOffsets[i] = sectionNames.add(sections_[i].name);
  sections_[shstrtabIndex].data = std::move(sectionNames.data());

  // The file: header, contents, then the section header table, each
  // piece written to the stream as it comes.
  uint64_t position = 64;
  for (size_t i = 1; i < sections_.size(); ++i) {
    OutSection &section = sections_[i];
    if (section.type != SHT_NOBITS)
      position = (position + section.alignment - 1) & ~(section.alignment - 1);
    section.fileOffset = position;
    if (section.type != SHT_NOBITS)
      position += section.bytes().size();
  }
  uint64_t headerTable = (position + 7) & ~uint64_t(7);

  // The whole file goes out in pieces; let the stream make room once.
  out.reserveExtraSpace(headerTable + 64 * sections_.size());

  std::vector<uint8_t> header(64, 0);
  static const uint8_t identification[16] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(identification), std::end(identification), header.begin());
  ByteWriter fields(header);
  fields.patch(16, 1, 2);           // e_type: relocatable
  fields.patch(18, 62, 2);          // e_machine: x86-64
  fields.patch(20, 1, 4);           // e_version
  fields.patch(40, headerTable, 8); // e_shoff
  fields.patch(52, 64, 2);          // e_ehsize
  fields.patch(58, 64, 2);          // e_shentsize
  fields.patch(60, sections_.size(), 2);
  fields.patch(62, shstrtabIndex, 2);
  auto write = [&out](const uint8_t *bytes, size_t count) {
    out.writeBytes(reinterpret_cast<const char *>(bytes), count);
  };
  static const uint8_t padding[16] = {};
  uint64_t written = 64;
  write(header.data(), header.size());
  for (size_t i = 1; i < sections_.size(); ++i) {
    const OutSection &section = sections_[i];
    if (section.type == SHT_NOBITS)
      continue;
    write(padding, section.fileOffset - written);
    const std::vector<uint8_t> &bytes = section.bytes();
    write(bytes.data(), bytes.size());
    written = section.fileOffset + bytes.size();
  }
  write(padding, headerTable - written);

  std::vector<uint8_t> table;
  table.reserve(64 * sections_.size());
  ByteWriter entry(table);
  entry.zeros(64);
  for (size_t i = 1; i < sections_.size(); ++i) {
    const OutSection &section = sections_[i];
    entry.u32(nameOffsets[i]);
    entry.u32(section.type);
    entry.u64(section.flags);
    entry.u64(0);
    entry.u64(section.fileOffset);
    entry.u64(section.size());
    entry.u32(section.link);
    entry.u32(section.info);
    entry.u64(section.alignment);
    entry.u64(section.entrySize);
  }
  write(table.data(), table.size());
  return ErrorValue::success();
}

} // namespace

ErrorValue writeElfObject(const ObjectModel &model, OutputStream &out) {
  return ElfWriter(model).write(out);
}

} // namespace vexa::codegen
