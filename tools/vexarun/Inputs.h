// The files on the command line: read, identified and checked before any of
// them is loaded, so that every problem is reported at once.
#pragma once

#include "tools/vexarun/Failure.h"

#include "object/Archive.h"
#include "object/ObjectView.h"
#include "support/Triple.h"

#include <memory>
#include <string>
#include <vector>

namespace vexarun {

struct InputFile {
  enum class Kind { Object, Archive };
  std::string path;
  // The name the object or archive reads know the file by: a copy of
  // `path` that stays where it is when the input is moved (a moved short
  // string does not).
  std::unique_ptr<const std::string> name;
  Kind kind = Kind::Object;
  // Its position on the command line among the inputs.
  std::size_t position = 0;
  std::vector<std::uint8_t> bytes;
  // One of the two, by kind (both read `bytes`).
  std::unique_ptr<vexa::ObjectView> object;
  std::unique_ptr<vexa::Archive> archive;
};

// Reads and checks every file; the failures of all of them land in
// `failures` (the files that passed are still returned).
std::vector<InputFile> readInputs(const std::vector<std::string> &paths, const vexa::Triple &host,
                                  Failures &failures);

// Whether an object (a file's or an archive member's) can run on this host:
// its format and machine, and that it needs no thread-local storage. The
// failure names the object by `name`.
bool checkObject(const vexa::ObjectView &object, std::string_view name, const vexa::Triple &host,
                 Failures &failures);

// The whole file; false (and `problem` set) when it cannot be read.
bool readWholeFile(const std::string &path, std::vector<std::uint8_t> &bytes,
                   std::string &problem);

} // namespace vexarun
