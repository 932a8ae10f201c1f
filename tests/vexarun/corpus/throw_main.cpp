// Exceptions thrown in one object and caught in another: a class of the
// program, a standard exception, a rethrow and a catch by base class.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "throw_types.h"

int main() {
  for (int kind = 0; kind < 4; ++kind) {
    try {
      thrower(kind);
      std::printf("kind %d: nothing thrown\n", kind);
    } catch (const ProgramError &error) {
      std::printf("kind %d: ProgramError code %d (%s)\n", kind, error.code, error.what());
    } catch (const std::runtime_error &error) {
      std::printf("kind %d: runtime_error '%s'\n", kind, error.what());
    } catch (const std::exception &error) {
      std::printf("kind %d: exception '%s'\n", kind, error.what());
    }
  }
  try {
    rethrower();
  } catch (int value) {
    std::printf("rethrown int %d\n", value);
  }
  return cleanupsRun();
}
