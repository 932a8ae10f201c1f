// Names of ELF section types and relocation types, as the psABI documents of
// each machine spell them. One table per machine; types missing from a
// table are "Unknown".

#include "object/ElfObjectView.h"

namespace vexa {

namespace {

struct RelocationName {
  std::uint32_t type;
  std::string_view name;
};

struct SectionTypeName {
  std::uint32_t type;
  std::string_view name;
};

constexpr SectionTypeName genericSectionTypes[] = {
    {0, "SHT_NULL"},
    {1, "SHT_PROGBITS"},
    {2, "SHT_SYMTAB"},
    {3, "SHT_STRTAB"},
    {4, "SHT_RELA"},
    {5, "SHT_HASH"},
    {6, "SHT_DYNAMIC"},
    {7, "SHT_NOTE"},
    {8, "SHT_NOBITS"},
    {9, "SHT_REL"},
    {10, "SHT_SHLIB"},
    {11, "SHT_DYNSYM"},
    {14, "SHT_INIT_ARRAY"},
    {15, "SHT_FINI_ARRAY"},
    {16, "SHT_PREINIT_ARRAY"},
    {17, "SHT_GROUP"},
    {18, "SHT_SYMTAB_SHNDX"},
    {19, "SHT_RELR"},
    {0x6ffffff5, "SHT_GNU_ATTRIBUTES"},
    {0x6ffffff6, "SHT_GNU_HASH"},
    {0x6ffffffd, "SHT_GNU_verdef"},
    {0x6ffffffe, "SHT_GNU_verneed"},
    {0x6fffffff, "SHT_GNU_versym"},
};

// Processor-specific types share one numeric range, so they are looked up
// per machine.
constexpr SectionTypeName x86_64SectionTypes[] = {
    {0x70000001, "SHT_X86_64_UNWIND"},
};
constexpr SectionTypeName armSectionTypes[] = {
    {0x70000001, "SHT_ARM_EXIDX"},
    {0x70000002, "SHT_ARM_PREEMPTMAP"},
    {0x70000003, "SHT_ARM_ATTRIBUTES"},
    {0x70000004, "SHT_ARM_DEBUGOVERLAY"},
    {0x70000005, "SHT_ARM_OVERLAYSECTION"},
};
constexpr SectionTypeName riscvSectionTypes[] = {
    {0x70000003, "SHT_RISCV_ATTRIBUTES"},
};

constexpr RelocationName x86_64Relocations[] = {
    {0, "R_X86_64_NONE"},
    {1, "R_X86_64_64"},
    {2, "R_X86_64_PC32"},
    {3, "R_X86_64_GOT32"},
    {4, "R_X86_64_PLT32"},
    {5, "R_X86_64_COPY"},
    {6, "R_X86_64_GLOB_DAT"},
    {7, "R_X86_64_JUMP_SLOT"},
    {8, "R_X86_64_RELATIVE"},
    {9, "R_X86_64_GOTPCREL"},
    {10, "R_X86_64_32"},
    {11, "R_X86_64_32S"},
    {12, "R_X86_64_16"},
    {13, "R_X86_64_PC16"},
    {14, "R_X86_64_8"},
    {15, "R_X86_64_PC8"},
    {16, "R_X86_64_DTPMOD64"},
    {17, "R_X86_64_DTPOFF64"},
    {18, "R_X86_64_TPOFF64"},
    {19, "R_X86_64_TLSGD"},
    {20, "R_X86_64_TLSLD"},
    {21, "R_X86_64_DTPOFF32"},
    {22, "R_X86_64_GOTTPOFF"},
    {23, "R_X86_64_TPOFF32"},
    {24, "R_X86_64_PC64"},
    {25, "R_X86_64_GOTOFF64"},
    {26, "R_X86_64_GOTPC32"},
    {27, "R_X86_64_GOT64"},
    {28, "R_X86_64_GOTPCREL64"},
    {29, "R_X86_64_GOTPC64"},
    {30, "R_X86_64_GOTPLT64"},
    {31, "R_X86_64_PLTOFF64"},
    {32, "R_X86_64_SIZE32"},
    {33, "R_X86_64_SIZE64"},
    {34, "R_X86_64_GOTPC32_TLSDESC"},
    {35, "R_X86_64_TLSDESC_CALL"},
    {36, "R_X86_64_TLSDESC"},
    {37, "R_X86_64_IRELATIVE"},
    {38, "R_X86_64_RELATIVE64"},
    {39, "R_X86_64_PC32_BND"},
    {40, "R_X86_64_PLT32_BND"},
    {41, "R_X86_64_GOTPCRELX"},
    {42, "R_X86_64_REX_GOTPCRELX"},
};

constexpr RelocationName i386Relocations[] = {
    {0, "R_386_NONE"},
    {1, "R_386_32"},
    {2, "R_386_PC32"},
    {3, "R_386_GOT32"},
    {4, "R_386_PLT32"},
    {5, "R_386_COPY"},
    {6, "R_386_GLOB_DAT"},
    {7, "R_386_JUMP_SLOT"},
    {8, "R_386_RELATIVE"},
    {9, "R_386_GOTOFF"},
    {10, "R_386_GOTPC"},
    {11, "R_386_32PLT"},
    {14, "R_386_TLS_TPOFF"},
    {15, "R_386_TLS_IE"},
    {16, "R_386_TLS_GOTIE"},
    {17, "R_386_TLS_LE"},
    {18, "R_386_TLS_GD"},
    {19, "R_386_TLS_LDM"},
    {20, "R_386_16"},
    {21, "R_386_PC16"},
    {22, "R_386_8"},
    {23, "R_386_PC8"},
    {24, "R_386_TLS_GD_32"},
    {25, "R_386_TLS_GD_PUSH"},
    {26, "R_386_TLS_GD_CALL"},
    {27, "R_386_TLS_GD_POP"},
    {28, "R_386_TLS_LDM_32"},
    {29, "R_386_TLS_LDM_PUSH"},
    {30, "R_386_TLS_LDM_CALL"},
    {31, "R_386_TLS_LDM_POP"},
    {32, "R_386_TLS_LDO_32"},
    {33, "R_386_TLS_IE_32"},
    {34, "R_386_TLS_LE_32"},
    {35, "R_386_TLS_DTPMOD32"},
    {36, "R_386_TLS_DTPOFF32"},
    {37, "R_386_TLS_TPOFF32"},
    {38, "R_386_SIZE32"},
    {39, "R_386_TLS_GOTDESC"},
    {40, "R_386_TLS_DESC_CALL"},
    {41, "R_386_TLS_DESC"},
    {42, "R_386_IRELATIVE"},
    {43, "R_386_GOT32X"},
};

constexpr RelocationName aarch64Relocations[] = {
    {0, "R_AARCH64_NONE"},
    {257, "R_AARCH64_ABS64"},
    {258, "R_AARCH64_ABS32"},
    {259, "R_AARCH64_ABS16"},
    {260, "R_AARCH64_PREL64"},
    {261, "R_AARCH64_PREL32"},
    {262, "R_AARCH64_PREL16"},
    {263, "R_AARCH64_MOVW_UABS_G0"},
    {264, "R_AARCH64_MOVW_UABS_G0_NC"},
    {265, "R_AARCH64_MOVW_UABS_G1"},
    {266, "R_AARCH64_MOVW_UABS_G1_NC"},
    {267, "R_AARCH64_MOVW_UABS_G2"},
    {268, "R_AARCH64_MOVW_UABS_G2_NC"},
    {269, "R_AARCH64_MOVW_UABS_G3"},
    {270, "R_AARCH64_MOVW_SABS_G0"},
    {271, "R_AARCH64_MOVW_SABS_G1"},
    {272, "R_AARCH64_MOVW_SABS_G2"},
    {273, "R_AARCH64_LD_PREL_LO19"},
    {274, "R_AARCH64_ADR_PREL_LO21"},
    {275, "R_AARCH64_ADR_PREL_PG_HI21"},
    {276, "R_AARCH64_ADR_PREL_PG_HI21_NC"},
    {277, "R_AARCH64_ADD_ABS_LO12_NC"},
    {278, "R_AARCH64_LDST8_ABS_LO12_NC"},
    {279, "R_AARCH64_TSTBR14"},
    {280, "R_AARCH64_CONDBR19"},
    {282, "R_AARCH64_JUMP26"},
    {283, "R_AARCH64_CALL26"},
    {284, "R_AARCH64_LDST16_ABS_LO12_NC"},
    {285, "R_AARCH64_LDST32_ABS_LO12_NC"},
    {286, "R_AARCH64_LDST64_ABS_LO12_NC"},
    {287, "R_AARCH64_MOVW_PREL_G0"},
    {288, "R_AARCH64_MOVW_PREL_G0_NC"},
    {289, "R_AARCH64_MOVW_PREL_G1"},
    {290, "R_AARCH64_MOVW_PREL_G1_NC"},
    {291, "R_AARCH64_MOVW_PREL_G2"},
    {292, "R_AARCH64_MOVW_PREL_G2_NC"},
    {293, "R_AARCH64_MOVW_PREL_G3"},
    {299, "R_AARCH64_LDST128_ABS_LO12_NC"},
    {300, "R_AARCH64_MOVW_GOTOFF_G0"},
    {301, "R_AARCH64_MOVW_GOTOFF_G0_NC"},
    {302, "R_AARCH64_MOVW_GOTOFF_G1"},
    {303, "R_AARCH64_MOVW_GOTOFF_G1_NC"},
    {304, "R_AARCH64_MOVW_GOTOFF_G2"},
    {305, "R_AARCH64_MOVW_GOTOFF_G2_NC"},
    {306, "R_AARCH64_MOVW_GOTOFF_G3"},
    {307, "R_AARCH64_GOTREL64"},
    {308, "R_AARCH64_GOTREL32"},
    {309, "R_AARCH64_GOT_LD_PREL19"},
    {310, "R_AARCH64_LD64_GOTOFF_LO15"},
    {311, "R_AARCH64_ADR_GOT_PAGE"},
    {312, "R_AARCH64_LD64_GOT_LO12_NC"},
    {313, "R_AARCH64_LD64_GOTPAGE_LO15"},
    {512, "R_AARCH64_TLSGD_ADR_PREL21"},
    {513, "R_AARCH64_TLSGD_ADR_PAGE21"},
    {514, "R_AARCH64_TLSGD_ADD_LO12_NC"},
    {515, "R_AARCH64_TLSGD_MOVW_G1"},
    {516, "R_AARCH64_TLSGD_MOVW_G0_NC"},
    {517, "R_AARCH64_TLSLD_ADR_PREL21"},
    {518, "R_AARCH64_TLSLD_ADR_PAGE21"},
    {519, "R_AARCH64_TLSLD_ADD_LO12_NC"},
    {520, "R_AARCH64_TLSLD_MOVW_G1"},
    {521, "R_AARCH64_TLSLD_MOVW_G0_NC"},
    {522, "R_AARCH64_TLSLD_LD_PREL19"},
    {523, "R_AARCH64_TLSLD_MOVW_DTPREL_G2"},
    {524, "R_AARCH64_TLSLD_MOVW_DTPREL_G1"},
    {525, "R_AARCH64_TLSLD_MOVW_DTPREL_G1_NC"},
    {526, "R_AARCH64_TLSLD_MOVW_DTPREL_G0"},
    {527, "R_AARCH64_TLSLD_MOVW_DTPREL_G0_NC"},
    {528, "R_AARCH64_TLSLD_ADD_DTPREL_HI12"},
    {529, "R_AARCH64_TLSLD_ADD_DTPREL_LO12"},
    {530, "R_AARCH64_TLSLD_ADD_DTPREL_LO12_NC"},
    {531, "R_AARCH64_TLSLD_LDST8_DTPREL_LO12"},
    {532, "R_AARCH64_TLSLD_LDST8_DTPREL_LO12_NC"},
    {533, "R_AARCH64_TLSLD_LDST16_DTPREL_LO12"},
    {534, "R_AARCH64_TLSLD_LDST16_DTPREL_LO12_NC"},
    {535, "R_AARCH64_TLSLD_LDST32_DTPREL_LO12"},
    {536, "R_AARCH64_TLSLD_LDST32_DTPREL_LO12_NC"},
    {537, "R_AARCH64_TLSLD_LDST64_DTPREL_LO12"},
    {538, "R_AARCH64_TLSLD_LDST64_DTPREL_LO12_NC"},
    {539, "R_AARCH64_TLSIE_MOVW_GOTTPREL_G1"},
    {540, "R_AARCH64_TLSIE_MOVW_GOTTPREL_G0_NC"},
    {541, "R_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21"},
    {542, "R_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC"},
    {543, "R_AARCH64_TLSIE_LD_GOTTPREL_PREL19"},
    {544, "R_AARCH64_TLSLE_MOVW_TPREL_G2"},
    {545, "R_AARCH64_TLSLE_MOVW_TPREL_G1"},
    {546, "R_AARCH64_TLSLE_MOVW_TPREL_G1_NC"},
    {547, "R_AARCH64_TLSLE_MOVW_TPREL_G0"},
    {548, "R_AARCH64_TLSLE_MOVW_TPREL_G0_NC"},
    {549, "R_AARCH64_TLSLE_ADD_TPREL_HI12"},
    {550, "R_AARCH64_TLSLE_ADD_TPREL_LO12"},
    {551, "R_AARCH64_TLSLE_ADD_TPREL_LO12_NC"},
    {552, "R_AARCH64_TLSLE_LDST8_TPREL_LO12"},
    {553, "R_AARCH64_TLSLE_LDST8_TPREL_LO12_NC"},
    {554, "R_AARCH64_TLSLE_LDST16_TPREL_LO12"},
    {555, "R_AARCH64_TLSLE_LDST16_TPREL_LO12_NC"},
    {556, "R_AARCH64_TLSLE_LDST32_TPREL_LO12"},
    {557, "R_AARCH64_TLSLE_LDST32_TPREL_LO12_NC"},
    {558, "R_AARCH64_TLSLE_LDST64_TPREL_LO12"},
    {559, "R_AARCH64_TLSLE_LDST64_TPREL_LO12_NC"},
    {560, "R_AARCH64_TLSDESC_LD_PREL19"},
    {561, "R_AARCH64_TLSDESC_ADR_PREL21"},
    {562, "R_AARCH64_TLSDESC_ADR_PAGE21"},
    {563, "R_AARCH64_TLSDESC_LD64_LO12"},
    {564, "R_AARCH64_TLSDESC_ADD_LO12"},
    {565, "R_AARCH64_TLSDESC_OFF_G1"},
    {566, "R_AARCH64_TLSDESC_OFF_G0_NC"},
    {567, "R_AARCH64_TLSDESC_LDR"},
    {568, "R_AARCH64_TLSDESC_ADD"},
    {569, "R_AARCH64_TLSDESC_CALL"},
    {570, "R_AARCH64_TLSLE_LDST128_TPREL_LO12"},
    {571, "R_AARCH64_TLSLE_LDST128_TPREL_LO12_NC"},
    {572, "R_AARCH64_TLSLD_LDST128_DTPREL_LO12"},
    {573, "R_AARCH64_TLSLD_LDST128_DTPREL_LO12_NC"},
    {1024, "R_AARCH64_COPY"},
    {1025, "R_AARCH64_GLOB_DAT"},
    {1026, "R_AARCH64_JUMP_SLOT"},
    {1027, "R_AARCH64_RELATIVE"},
    {1028, "R_AARCH64_TLS_DTPMOD64"},
    {1029, "R_AARCH64_TLS_DTPREL64"},
    {1030, "R_AARCH64_TLS_TPREL64"},
    {1031, "R_AARCH64_TLSDESC"},
    {1032, "R_AARCH64_IRELATIVE"},
};
template <class Entry, std::size_t N>
std::string_view lookup(const Entry (&table)[N], std::uint32_t type) {
  for (const Entry &entry : table)
    if (entry.type == type)
      return entry.name;
  return {};
}

} // namespace

std::string_view elfSectionTypeName(std::uint16_t machine, std::uint32_t type) {
  std::string_view name;
  switch (machine) {
  case 62:
    name = lookup(x86_64SectionTypes, type);
    break;
  case 40:
    name = lookup(armSectionTypes, type);
    break;
  case 243:
    name = lookup(riscvSectionTypes, type);
    break;
  default:
    break;
  }
  if (name.empty())
    name = lookup(genericSectionTypes, type);
  return name.empty() ? std::string_view("Unknown") : name;
}

std::string_view elfRelocationTypeName(std::uint16_t machine,
                                       std::uint32_t type) {
  std::string_view name;
  switch (machine) {
  case 62:
    name = lookup(x86_64Relocations, type);
    break;
  case 3:
    name = lookup(i386Relocations, type);
    break;
  case 183:
    name = lookup(aarch64Relocations, type);
    break;
  default:
    break;
  }
  return name.empty() ? std::string_view("Unknown") : name;
}

} // namespace vexa
