#include "jit/JitErrors.h"

#include "support/LazyGlobal.h"
#include "support/OutputStream.h"

namespace vexa::dud {

namespace {
class JitErrorCategoryImpl final : public ErrorCategory {
public:
  const char *name() const override { return "dud"; }
  std::string message(int value) const override {
    // Indexed by code; 0 and anything out of range are unknown.
    static const char *const messages[] = {
        nullptr,
        "Unknown DUD error",
        "Duplicate symbol definition",
        "JIT symbol not found",
        "Remote allocator does not exist",
        "Remote allocator Id already in use",
        "Remote mprotect call references unallocated memory",
        "Remote indirect stubs owner does not exist",
        "Remote indirect stubs owner Id already in use",
        "RPC connection closed",
        "Could not negotiate RPC function",
        "RPC response abandoned",
        "Unexpected RPC call",
        "Unexpected RPC response",
        "Unknown error returned from remote RPC function (Use StringError to "
        "get error message)",
        "Unknown resource handle",
        "MissingSymbolsDefinitions",
        "UnexpectedSymbolDefinitions",
    };
    constexpr int count = int(sizeof(messages) / sizeof(messages[0]));
    if (value <= 0 || value >= count)
      return messages[1];
    return messages[value];
  }
};

LazyGlobal<JitErrorCategoryImpl> jitErrorCategoryObject;
} // namespace

const ErrorCategory &jitErrorCategory() { return jitErrorCategoryObject.get(); }

ErrorCode makeErrorCode(JitErrorCode code) {
  return ErrorCode(int(code), jitErrorCategory());
}

void DuplicateSymbolError::log(OutputStream &os) const {
  os << "Duplicate definition of symbol '" << name_ << "'";
}
ErrorCode DuplicateSymbolError::toErrorCode() const {
  return makeErrorCode(JitErrorCode::DuplicateDefinition);
}

void SymbolsNotFoundError::log(OutputStream &os) const {
  os << "Symbols not found: " << names_;
}
ErrorCode SymbolsNotFoundError::toErrorCode() const {
  return makeErrorCode(JitErrorCode::Unknown);
}

void MaterializationFailedError::log(OutputStream &os) const {
  os << "Failed to materialize symbols: " << *symbols_;
}
ErrorCode MaterializationFailedError::toErrorCode() const {
  return makeErrorCode(JitErrorCode::Unknown);
}

void MissingDefinitionsError::log(OutputStream &os) const {
  os << "Missing definitions in module " << unitName_ << ": " << names_;
}
ErrorCode MissingDefinitionsError::toErrorCode() const {
  return makeErrorCode(JitErrorCode::MissingSymbolDefinitions);
}

void UnexpectedDefinitionsError::log(OutputStream &os) const {
  os << "Unexpected definitions in module " << unitName_ << ": " << names_;
}
ErrorCode UnexpectedDefinitionsError::toErrorCode() const {
  return makeErrorCode(JitErrorCode::UnexpectedSymbolDefinitions);
}

void TrackerDefunctError::log(OutputStream &os) const {
  os << "Resource tracker " << static_cast<const void *>(tracker_.get())
     << " became defunct";
}
ErrorCode TrackerDefunctError::toErrorCode() const {
  return makeErrorCode(JitErrorCode::Unknown);
}

} // namespace vexa::dud
