#include "loader/HostMemoryManager.h"

#include "loader/FunctionTable.h"

#include "support/DynamicLibrary.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

namespace vexa {

namespace {

using FrameFunction = void (*)(void *);

// The unwinder's functions live in whatever module of the process provides
// them (libgcc_s on Linux): when the libraries opened so far do not have
// them, the process is opened for symbol search and searched as a whole.
void *findInProcess(const char *name) {
  if (void *address = DynamicLibrary::searchForSymbol(name))
    return address;
  return DynamicLibrary::openPermanent(nullptr).addressOf(name);
}

// A frame registration function of the unwinder that throws: 32-bit glibc
// exports registration functions of an unwinder copy of its own as well,
// and frames registered there are never seen by the one in libgcc_s that
// raises exceptions. Where no thrower is found, the process search decides.
void *findFrameFunction(const char *name) {
  if (void *thrower = findInProcess("_Unwind_RaiseException"))
    if (void *address = DynamicLibrary::searchModuleOf(thrower, name))
      return address;
  return findInProcess(name);
}

// Searched once per process, even when not found.
struct OnceSearched {
  const char *name;
  std::atomic<bool> searched{false};
  std::atomic<FrameFunction> function{nullptr};

  FrameFunction get() {
    if (!searched.load(std::memory_order_acquire)) {
      function.store(reinterpret_cast<FrameFunction>(findFrameFunction(name)),
                     std::memory_order_release);
      searched.store(true, std::memory_order_release);
    }
    return function.load(std::memory_order_acquire);
  }
};

OnceSearched registerFrame{"__register_frame"};
OnceSearched deregisterFrame{"__deregister_frame"};

// Searched again on every call until found.
std::atomic<FrameFunction> registerFrameCached{nullptr};
std::atomic<FrameFunction> deregisterFrameCached{nullptr};

FrameFunction cachedOrSearch(std::atomic<FrameFunction> &cache, const char *name) {
  FrameFunction function = cache.load(std::memory_order_acquire);
  if (!function) {
    function = reinterpret_cast<FrameFunction>(findFrameFunction(name));
    cache.store(function, std::memory_order_release);
  }
  return function;
}

extern "C" int vexaNoOpMain() { return 0; }

} // namespace

HostMemoryManager::~HostMemoryManager() { deregisterUnwindFrames(); }

void HostMemoryManager::registerUnwindFrames(std::uint8_t *hostAddress,
                                             std::uint64_t, std::uint64_t size) {
  if (FrameFunction function = registerFrame.get())
    function(hostAddress);
  frames_.emplace_back(hostAddress, size);
}

void HostMemoryManager::registerFunctionTable(const std::uint8_t *entries,
                                              std::uint64_t size,
                                              std::uint64_t imageBase) {
  std::uint64_t count = size / 12;
  if (count == 0 || count > UINT32_MAX)
    return;
  // The unwinder searches a table by begin address.
  std::vector<std::array<std::uint32_t, 3>> records(static_cast<std::size_t>(count));
  for (std::size_t word = 0; word < records.size() * 3; ++word) {
    const std::uint8_t *at = entries + 4 * word;
    records[word / 3][word % 3] = std::uint32_t(at[0]) | std::uint32_t(at[1]) << 8 |
                                  std::uint32_t(at[2]) << 16 |
                                  std::uint32_t(at[3]) << 24;
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const auto &a, const auto &b) { return a[0] < b[0]; });
  FunctionTable table;
  table.imageBase = imageBase;
  for (const auto &record : records)
    table.records.insert(table.records.end(), record.begin(), record.end());
  table.registered =
      sys::addFunctionTable(table.records.data(), std::uint32_t(count), imageBase);
  functionTables_.push_back(std::move(table));
}

void HostMemoryManager::deregisterUnwindFrames() {
  for (FunctionTable &table : functionTables_)
    if (table.registered)
      sys::deleteFunctionTable(table.records.data());
  functionTables_.clear();
  if (frames_.empty())
    return;
  if (FrameFunction function = deregisterFrame.get())
    for (const auto &frame : frames_)
      function(frame.first);
  frames_.clear();
}

ErrorValue HostMemoryManager::registerFrameOrFail(void *address) {
  FrameFunction function = cachedOrSearch(registerFrameCached, "__register_frame");
  if (!function)
    return createMessageError(
        "could not register eh-frame: __register_frame function not found");
  function(address);
  return ErrorValue::success();
}

ErrorValue HostMemoryManager::deregisterFrameOrFail(void *address) {
  FrameFunction function =
      cachedOrSearch(deregisterFrameCached, "__deregister_frame");
  if (!function)
    return createMessageError(
        "could not deregister eh-frame: __deregister_frame function not found");
  function(address);
  return ErrorValue::success();
}

std::uint64_t HostMemoryManager::processSymbolAddress(std::string_view name) {
  if (name == "__main")
    return std::uint64_t(reinterpret_cast<std::uintptr_t>(&vexaNoOpMain));
  std::string text(name);
  return std::uint64_t(
      reinterpret_cast<std::uintptr_t>(DynamicLibrary::searchForSymbol(text.c_str())));
}

std::uint64_t HostMemoryManager::logicalLibraryAddress(std::string_view) { return 0; }

std::uint64_t HostMemoryManager::addressOrAbort(std::string_view name, bool abort) {
  std::uint64_t address = processSymbolAddress(name);
  if (address == 0 && abort)
    fatalError("Program used external function '" + std::string(name) +
               "' which could not be resolved!");
  return address;
}

ValueOrError<FoundSymbol>
HostMemoryManager::findLogicalLibrarySymbol(std::string_view name) {
  return FoundSymbol{logicalLibraryAddress(name), SymbolFlags(SymbolFlags::Exported)};
}

ValueOrError<FoundSymbol> HostMemoryManager::findProcessSymbol(std::string_view name) {
  return FoundSymbol{processSymbolAddress(name), SymbolFlags(SymbolFlags::Exported)};
}

void HostMemoryManager::lookupNames(const LoaderNameSet &names,
                                    LookupContinuation done) {
  LoaderSymbolMap answer;
  for (const std::string &name : names) {
    ValueOrError<FoundSymbol> symbol = findLogicalLibrarySymbol(name);
    if (symbol && !symbol->found())
      symbol = findProcessSymbol(name);
    if (!symbol)
      return done(symbol.takeError());
    if (!symbol->found())
      return done(createMessageError("Symbol not found: " + name));
    answer.emplace(name, ResolvedSymbol{symbol->address, symbol->flags});
  }
  done(std::move(answer));
}

void HostMemoryManager::lookupNameList(std::span<const std::string_view> names,
                                       NameListContinuation done) {
  std::vector<ResolvedSymbol> answer(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    ValueOrError<FoundSymbol> symbol = findLogicalLibrarySymbol(names[i]);
    if (symbol && !symbol->found())
      symbol = findProcessSymbol(names[i]);
    if (!symbol || !symbol->found()) {
      if (!symbol)
        discardError(symbol.takeError());
      // Which failure is reported follows the names' order as a set.
      return LoaderSymbolResolver::lookupNameList(names, std::move(done));
    }
    answer[i] = ResolvedSymbol{symbol->address, symbol->flags};
  }
  done(std::move(answer));
}

ValueOrError<LoaderNameSet> HostMemoryManager::ownedSubset(const LoaderNameSet &names) {
  LoaderNameSet owned;
  for (const std::string &name : names) {
    VEXA_TRY_ASSIGN(FoundSymbol symbol, findLogicalLibrarySymbol(name));
    if (!symbol.found() || !symbol.flags.isStrong())
      owned.insert(name);
  }
  return owned;
}

} // namespace vexa
