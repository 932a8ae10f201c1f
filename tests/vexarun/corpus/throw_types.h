#include <stdexcept>

struct ProgramError : std::logic_error {
  ProgramError(int code) : std::logic_error("program error"), code(code) {}
  int code;
};

void thrower(int kind);
void rethrower();
int cleanupsRun();
