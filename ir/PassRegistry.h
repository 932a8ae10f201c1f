// The registry of pass classes.
//
// Every pass class is described by one PassRecord: its name, the argument it
// answers to on the command line, an identity key (the address of a static
// object of the pass class, so that two records of one class compare equal by
// key), a few flags and a constructor. The pass manager asks the registry for
// the record of a required analysis to create it on demand.
//
// The registry is shared by every thread of the process: registration takes
// its reader-writer lock exclusively, lookups take it shared. Records handed
// over as owned are freed with the registry; the others must outlive it.
#pragma once

#include "support/HashTable.h"
#include "ir/StringTable.h"
#include "support/LazyGlobal.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

class Pass;
using PassConstructor = Pass *(*)();

class PassRecord {
public:
  PassRecord(std::string_view name, std::string_view argument,
             const void *identityKey, PassConstructor constructor,
             bool cfgOnly, bool isAnalysis, bool isAnalysisGroup = false)
      : name_(name), argument_(argument), identityKey_(identityKey),
        constructor_(constructor), cfgOnly_(cfgOnly), isAnalysis_(isAnalysis),
        isAnalysisGroup_(isAnalysisGroup) {}
  PassRecord(const PassRecord &) = delete;
  PassRecord &operator=(const PassRecord &) = delete;

  std::string_view passName() const { return name_; }
  std::string_view passArgument() const { return argument_; }
  const void *identityKey() const { return identityKey_; }
  bool isCfgOnly() const { return cfgOnly_; }
  bool isAnalysis() const { return isAnalysis_; }
  bool isAnalysisGroup() const { return isAnalysisGroup_; }

  // The interfaces (analysis groups) this pass implements.
  const std::vector<const PassRecord *> &interfaces() const {
    return interfaces_;
  }
  void addInterface(const PassRecord *interface) {
    interfaces_.push_back(interface);
  }

  PassConstructor constructor() const { return constructor_; }
  // A new pass of this class, or null when the record has no constructor.
  Pass *createPass() const { return constructor_ ? constructor_() : nullptr; }

private:
  std::string name_;
  std::string argument_;
  const void *identityKey_;
  PassConstructor constructor_;
  bool cfgOnly_;
  bool isAnalysis_;
  bool isAnalysisGroup_;
  std::vector<const PassRecord *> interfaces_;
};

// Told about every record registered after it was added. It is called with
// the registry's lock held exclusively, so it must not call back into the
// registry.
class RegistrationListener {
public:
  virtual ~RegistrationListener();
  virtual void passRegistered(const PassRecord &record) = 0;
};

class PassRegistry {
public:
  PassRegistry() = default;
  ~PassRegistry();
  PassRegistry(const PassRegistry &) = delete;
  PassRegistry &operator=(const PassRegistry &) = delete;

  // Enters the record under its identity key (an earlier record with the
  // same key stays there) and under its argument (replacing an earlier one),
  // tells the listeners, and keeps the record if it is owned.
  void registerPass(PassRecord *record, bool owned);
  void registerPass(std::unique_ptr<PassRecord> record) {
    registerPass(record.release(), true);
  }

  // The record of an identity key or of a command-line argument, or null.
  // (Two names: a string literal would otherwise convert to a key.)
  const PassRecord *findPassRecord(const void *identityKey) const;
  const PassRecord *findPassRecordByArgument(std::string_view argument) const;

  void addRegistrationListener(RegistrationListener *listener);
  void removeRegistrationListener(RegistrationListener *listener);

  // Calls the listener once for every record in the identity map.
  void enumerateWith(RegistrationListener &listener) const;

  std::size_t recordCount() const;

private:
  mutable std::shared_mutex lock_;
  IdentityMap<PassRecord *> byKey_;
  detail::StringTable<PassRecord *> byArgument_;
  std::vector<std::unique_ptr<PassRecord>> owned_;
  std::vector<RegistrationListener *> listeners_;
};

// The process's registry: created on first use, destroyed with the records
// it owns by shutdownLazyGlobals.
extern LazyGlobal<PassRegistry> GlobalPassRegistry;

} // namespace vexa
