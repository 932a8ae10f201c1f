#include "loader/ObjectImage.h"

#include "support/DynamicLibrary.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vexa {

ProcessSymbolResolver::ProcessSymbolResolver() {
  DynamicLibrary::openPermanent(nullptr);
}

void ProcessSymbolResolver::lookupNames(const LoaderNameSet &names,
                                        LookupContinuation done) {
  lookup_.lookupNames(names, std::move(done));
}

void ProcessSymbolResolver::lookupNameList(std::span<const std::string_view> names,
                                           NameListContinuation done) {
  lookup_.lookupNameList(names, std::move(done));
}

ValueOrError<LoaderNameSet>
ProcessSymbolResolver::ownedSubset(const LoaderNameSet &names) {
  return lookup_.ownedSubset(names);
}

namespace {

// The initialization-array sections in the order their entries run: by
// priority (".init_array.00101" before ".init_array.00200"), the plain
// section last.
struct ArraySection {
  unsigned priority;
  std::uint64_t address;
  std::uint64_t size;
};

std::optional<unsigned> priorityOf(std::string_view name, std::string_view base) {
  if (name == base)
    return 65536;
  if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base ||
      name[base.size()] != '.')
    return std::nullopt;
  unsigned priority = 0;
  for (char c : name.substr(base.size() + 1)) {
    if (c < '0' || c > '9' || priority > 65535)
      return std::nullopt;
    priority = priority * 10 + unsigned(c - '0');
  }
  return priority;
}

// The position of a ".ctors"/".dtors" section in the order a static link
// lays them out: the plain section first, then the numbered ones by name
// (".ctors.NNNNN" holds priority 65535 - NNNNN).
unsigned linkOrderOf(unsigned priority) { return priority == 65536 ? 0 : priority + 1; }

std::vector<void (*)()> functionsOf(std::vector<ArraySection> arrays) {
  std::stable_sort(arrays.begin(), arrays.end(),
                   [](const ArraySection &a, const ArraySection &b) {
                     return a.priority < b.priority;
                   });
  std::vector<void (*)()> functions;
  for (const ArraySection &array : arrays) {
    for (std::uint64_t at = 0; at + sizeof(void *) <= array.size; at += sizeof(void *)) {
      std::uintptr_t entry;
      std::memcpy(&entry, reinterpret_cast<const void *>(array.address + at), sizeof entry);
      // 0 and -1 mark unused entries in some toolchains' arrays.
      if (entry != 0 && entry != std::uintptr_t(-1))
        functions.push_back(reinterpret_cast<void (*)()>(entry));
    }
  }
  return functions;
}

// Where the outcome of one load waits for the thread that asked for it.
struct Outcome {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  ErrorValue error;
};

} // namespace

ValueOrError<std::unique_ptr<ObjectImage>>
ObjectImage::load(BufferRef bytes, const ObjectImageOptions &options) {
  VEXA_TRY_ASSIGN(std::unique_ptr<ObjectView> view, openObjectView(bytes));
  std::unique_ptr<ObjectImage> image(new ObjectImage());
  image->memory_ = std::make_unique<SectionMemoryManager>(options.mapper);
  std::optional<ProcessSymbolResolver> process;
  LoaderSymbolResolver *resolver = options.resolver;
  if (!resolver)
    resolver = &process.emplace();

  Outcome outcome;
  ObjectImage *target = image.get();
  auto onFinished = [target, &outcome](OwnedObject object,
                                       std::unique_ptr<LoadedObjectRecord> record,
                                       ErrorValue error) {
    if (!error && record) {
      target->keepSymbols(*record);
      std::vector<ArraySection> constructors, destructors, ctors, dtors;
      for (const auto &[handle, id] : record->sectionIds()) {
        ValueOrError<std::string_view> name = handle.name();
        if (!name) {
          discardError(name.takeError());
          continue;
        }
        std::uint64_t address = record->sectionLoadAddress(handle);
        if (address == 0)
          continue;
        target->sections_.emplace(std::string(*name), address);
        if (std::optional<unsigned> priority = priorityOf(*name, ".init_array"))
          constructors.push_back({*priority, address, handle.size()});
        else if (std::optional<unsigned> priority = priorityOf(*name, ".fini_array"))
          destructors.push_back({*priority, address, handle.size()});
        else if (std::optional<unsigned> priority = priorityOf(*name, ".ctors"))
          ctors.push_back({linkOrderOf(*priority), address, handle.size()});
        else if (std::optional<unsigned> priority = priorityOf(*name, ".dtors"))
          dtors.push_back({linkOrderOf(*priority), address, handle.size()});
      }
      target->constructors_ = functionsOf(std::move(constructors));
      target->destructors_ = functionsOf(std::move(destructors));
      // ".ctors" lists run from the last entry to the first, ".dtors" lists
      // from the first (destructors_ runs backwards).
      std::vector<void (*)()> older = functionsOf(std::move(ctors));
      target->constructors_.insert(target->constructors_.end(), older.rbegin(), older.rend());
      older = functionsOf(std::move(dtors));
      target->destructors_.insert(target->destructors_.begin(), older.rbegin(), older.rend());
    }
    object.view.reset();
    std::lock_guard<std::mutex> guard(outcome.mutex);
    outcome.error = std::move(error);
    outcome.done = true;
    outcome.finished.notify_all();
  };
  OwnedObject object;
  object.view = std::move(view);
  linkObjectIntoProcess(std::move(object), *image->memory_, *resolver,
                        options.processAllSections, nullptr, std::move(onFinished));
  std::unique_lock<std::mutex> lock(outcome.mutex);
  outcome.finished.wait(lock, [&] { return outcome.done; });
  if (outcome.error)
    return std::move(outcome.error);
  return image;
}

ObjectImage::~ObjectImage() = default;

void ObjectImage::keepSymbols(LoadedObjectRecord &record) {
  // Every symbol is kept with its address (as an absolute one), so a lookup
  // is one search.
  if (std::optional<LoaderNameMap<LoadedSymbol>> taken = record.takeSymbols()) {
    symbols_ = std::move(*taken);
  } else {
    symbols_.reserve(std::uint32_t(record.symbolCount()));
    record.forEachHashedSymbol(
        [&](std::string_view name, std::uint32_t hash, const ResolvedSymbol &symbol) {
          // The loader's table holds each name once.
          symbols_.insertAbsent(name, hash,
                                LoadedSymbol{symbol.address, absoluteSectionId, symbol.flags});
        });
  }
  // The keys point into the object's bytes, which the caller keeps only
  // while the load runs.
  names_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(symbols_.nameBytes(), 1));
  symbols_.moveNamesTo(names_.get(), [&](LoadedSymbol &symbol) {
    if (symbol.sectionId != absoluteSectionId) {
      symbol.offset += record.sectionLoadAddress(symbol.sectionId);
      symbol.sectionId = absoluteSectionId;
    }
  });
}

void ObjectImage::forEachSymbol(
    const std::function<void(std::string_view, const ResolvedSymbol &)> &visit) const {
  symbols_.forEach([&](std::string_view name, const LoadedSymbol &symbol) {
    visit(name, ResolvedSymbol{symbol.offset, symbol.flags});
  });
}

std::optional<std::uint64_t> ObjectImage::symbolAddress(std::string_view name) const {
  const LoadedSymbol *found = symbols_.find(name);
  if (!found)
    return std::nullopt;
  return found->offset;
}

std::optional<std::uint64_t> ObjectImage::sectionAddress(std::string_view name) const {
  auto found = sections_.find(name);
  if (found == sections_.end())
    return std::nullopt;
  return found->second;
}

void ObjectImage::runStaticConstructors() const {
  for (void (*function)() : constructors_)
    function();
}

void ObjectImage::runStaticDestructors() const {
  for (auto function = destructors_.rbegin(); function != destructors_.rend(); ++function)
    (*function)();
}

} // namespace vexa
