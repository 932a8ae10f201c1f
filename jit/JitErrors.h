// The JIT core's failure payloads and their error category, "dud".
#pragma once

#include "jit/Session.h"

namespace vexa::dud {

enum class JitErrorCode : int {
  Unknown = 1,
  DuplicateDefinition = 2,
  SymbolNotFound = 3,
  RemoteAllocatorDoesNotExist = 4,
  RemoteAllocatorIdAlreadyInUse = 5,
  RemoteMProtectAddrUnrecognized = 6,
  RemoteIndirectStubsOwnerDoesNotExist = 7,
  RemoteIndirectStubsOwnerIdAlreadyInUse = 8,
  RpcConnectionClosed = 9,
  RpcCouldNotNegotiateFunction = 10,
  RpcResponseAbandoned = 11,
  UnexpectedRpcCall = 12,
  UnexpectedRpcResponse = 13,
  UnknownErrorCodeFromRemote = 14,
  UnknownResourceHandle = 15,
  MissingSymbolDefinitions = 16,
  UnexpectedSymbolDefinitions = 17,
};

// "dud"; a LazyGlobal.
const ErrorCategory &jitErrorCategory();
ErrorCode makeErrorCode(JitErrorCode code);

class DuplicateSymbolError : public PayloadInfo<DuplicateSymbolError> {
public:
  explicit DuplicateSymbolError(std::string name) : name_(std::move(name)) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override;
  const std::string &name() const { return name_; }

private:
  std::string name_;
};

class SymbolsNotFoundError : public PayloadInfo<SymbolsNotFoundError> {
public:
  SymbolsNotFoundError(std::shared_ptr<SymbolNamePool> pool, NameList names)
      : pool_(std::move(pool)), names_(std::move(names)) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override;
  const NameList &names() const { return names_; }

private:
  std::shared_ptr<SymbolNamePool> pool_; // keeps the names valid
  NameList names_;
};

class MaterializationFailedError
    : public PayloadInfo<MaterializationFailedError> {
public:
  MaterializationFailedError(std::shared_ptr<SymbolNamePool> pool,
                             std::shared_ptr<DependencyMap> symbols)
      : pool_(std::move(pool)), symbols_(std::move(symbols)) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override;
  const DependencyMap &symbols() const { return *symbols_; }

private:
  // Declared first so that it outlives the names in the map.
  std::shared_ptr<SymbolNamePool> pool_;
  std::shared_ptr<DependencyMap> symbols_;
};

class MissingDefinitionsError : public PayloadInfo<MissingDefinitionsError> {
public:
  MissingDefinitionsError(std::shared_ptr<SymbolNamePool> pool,
                          std::string unitName, NameList names)
      : pool_(std::move(pool)), unitName_(std::move(unitName)),
        names_(std::move(names)) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override;

private:
  std::shared_ptr<SymbolNamePool> pool_;
  std::string unitName_;
  NameList names_;
};

class UnexpectedDefinitionsError
    : public PayloadInfo<UnexpectedDefinitionsError> {
public:
  UnexpectedDefinitionsError(std::shared_ptr<SymbolNamePool> pool,
                             std::string unitName, NameList names)
      : pool_(std::move(pool)), unitName_(std::move(unitName)),
        names_(std::move(names)) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override;

private:
  std::shared_ptr<SymbolNamePool> pool_;
  std::string unitName_;
  NameList names_;
};

class TrackerDefunctError : public PayloadInfo<TrackerDefunctError> {
public:
  explicit TrackerDefunctError(TrackerRef tracker)
      : tracker_(std::move(tracker)) {}
  void log(OutputStream &os) const override;
  ErrorCode toErrorCode() const override;

private:
  TrackerRef tracker_;
};

} // namespace vexa::dud
