#include "tools/vexarun/Inputs.h"

#include "object/CoffObjectView.h"
#include "object/ElfObjectView.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vexarun {

using namespace vexa;

namespace {

constexpr std::uint64_t ElfThreadLocalSection = 0x400; // SHF_TLS
constexpr std::uint8_t ElfThreadLocalSymbol = 6;       // STT_TLS

std::string_view formatName(bool elf) { return elf ? "ELF" : "COFF"; }

// Why a file of this kind cannot be run, in the words a user knows.
std::string kindProblem(FileKind kind) {
  switch (kind) {
  case FileKind::ElfSharedObject:
    return "a shared library (load it with -l)";
  case FileKind::ElfExecutable:
  case FileKind::PeExecutable:
  case FileKind::MachOExecutable:
    return "an executable";
  case FileKind::Unknown:
    return "not an object file";
  default:
    return std::string("a file of kind '") + std::string(fileKindName(kind)) + "'";
  }
}

// The first thread-local section or symbol of the object, if any.
std::optional<std::string> threadLocalUse(const ObjectView &object) {
  if (object.isElf()) {
    const auto &elf = static_cast<const ElfObjectView &>(object);
    for (ObjectSection section : object.sections())
      if (elf.sectionFlags(section) & ElfThreadLocalSection) {
        ValueOrError<std::string_view> name = section.name();
        if (!name) {
          discardError(name.takeError());
          return std::string("a thread-local section");
        }
        return "section '" + std::string(*name) + "'";
      }
    for (const vexa::SymbolEntry &symbol : object.symbolEntries())
      if (symbol.ok() && hasFlag(symbol.flags, ObjectSymbolFlags::Undefined) &&
          elf.symbolType(symbol.handle) == ElfThreadLocalSymbol)
        return "thread-local variable '" + std::string(symbol.name) + "'";
    return std::nullopt;
  }
  if (object.isCoff()) {
    // Native COFF thread-local storage lives in the image's TLS directory,
    // which no loaded object can join (MinGW's emulated TLS needs none).
    for (ObjectSection section : object.sections()) {
      ValueOrError<std::string_view> name = section.name();
      if (!name) {
        discardError(name.takeError());
        continue;
      }
      if (*name == ".tls" || name->substr(0, 5) == ".tls$")
        return "section '" + std::string(*name) + "'";
    }
  }
  return std::nullopt;
}

// GCC's link-time optimization writes objects whose code is compiler
// intermediate form only, for the linker's plugin to compile; the marker
// symbol says no machine code came with it.
bool holdsOnlyIntermediateCode(const ObjectView &object) {
  for (const vexa::SymbolEntry &symbol : object.symbolEntries())
    if (symbol.ok() && symbol.name == "__gnu_lto_slim")
      return true;
  return false;
}

} // namespace

bool readWholeFile(const std::string &path, std::vector<std::uint8_t> &bytes,
                   std::string &problem) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file) {
    problem = std::strerror(errno);
    return false;
  }
  bytes.clear();
  // With the file's size known the bytes are read in place in one go; a
  // buffer grown chunk by chunk would copy them and fault in fresh pages
  // several times over. What is left after that (a file that grew, or one
  // without a size, such as a pipe) is read in chunks.
  if (std::fseek(file, 0, SEEK_END) == 0) {
    long size = std::ftell(file);
    std::rewind(file);
    if (size > 0) {
      bytes.resize(std::size_t(size));
      bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    }
  }
  std::uint8_t chunk[65536];
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < sizeof chunk)
      break;
  }
  bool failed = std::ferror(file) != 0;
  int error = errno;
  std::fclose(file);
  if (failed) {
    problem = std::strerror(error);
    return false;
  }
  return true;
}

bool checkObject(const ObjectView &object, std::string_view name, const Triple &host,
                 Failures &failures) {
  bool hostElf = !host.isOSBinFormatCOFF();
  bool formatMatches = hostElf ? object.isElf() : object.isCoff();
  if (!formatMatches || object.architecture() != host.arch()) {
    failures.add(ExitCode::WrongMachine,
                 std::string(name) + ": object is for " +
                     std::string(archKindName(object.architecture())) + " (" +
                     std::string(formatName(object.isElf())) + "), but this host runs " +
                     std::string(archKindName(host.arch())) + " (" +
                     std::string(formatName(hostElf)) + ") objects");
    return false;
  }
  if (holdsOnlyIntermediateCode(object)) {
    failures.add(ExitCode::Unsupported,
                 std::string(name) +
                     ": holds link-time optimization code only (compile it without -flto, "
                     "or with -ffat-lto-objects)");
    return false;
  }
  if (std::optional<std::string> use = threadLocalUse(object)) {
    failures.add(ExitCode::Unsupported,
                 std::string(name) + ": thread-local storage is not supported (" + *use + ")");
    return false;
  }
  return true;
}

std::vector<InputFile> readInputs(const std::vector<std::string> &paths, const Triple &host,
                                  Failures &failures) {
  std::vector<InputFile> inputs;
  for (std::size_t position = 0; position < paths.size(); ++position) {
    InputFile input;
    input.path = paths[position];
    input.position = position;
    std::string problem;
    if (!readWholeFile(input.path, input.bytes, problem)) {
      failures.add(ExitCode::CannotRead, "cannot read '" + input.path + "': " + problem);
      continue;
    }
    input.name = std::make_unique<const std::string>(input.path);
    BufferRef buffer(input.bytes, *input.name);
    FileKind kind = identifyFileKind(input.bytes);
    if (kind == FileKind::Archive) {
      ValueOrError<std::unique_ptr<Archive>> archive = Archive::open(buffer);
      if (!archive) {
        failures.add(ExitCode::NotAnObject, input.path + ": " + describeError(archive.takeError()));
        continue;
      }
      input.kind = InputFile::Kind::Archive;
      input.archive = std::move(*archive);
    } else if (kind == FileKind::ElfRelocatable || kind == FileKind::CoffObject) {
      ValueOrError<std::unique_ptr<ObjectView>> object = openObjectView(buffer, kind);
      if (!object) {
        failures.add(ExitCode::NotAnObject, input.path + ": " + describeError(object.takeError()));
        continue;
      }
      if (!checkObject(**object, input.path, host, failures))
        continue;
      input.object = std::move(*object);
    } else {
      failures.add(ExitCode::NotAnObject,
                   input.path + ": not a relocatable object or archive (" + kindProblem(kind) + ")");
      continue;
    }
    inputs.push_back(std::move(input));
  }
  return inputs;
}

} // namespace vexarun
