#include <cstdio>
#include <stdexcept>

#include "throw_types.h"

static int cleanups = 0;

struct Cleanup {
  ~Cleanup() { ++cleanups; }
};

void thrower(int kind) {
  Cleanup cleanup;
  switch (kind) {
  case 0:
    throw ProgramError(17);
  case 1:
    throw std::runtime_error("out of luck");
  case 2:
    throw std::out_of_range("index 9 of 3");
  default:
    return;
  }
}

void rethrower() {
  try {
    throw 41;
  } catch (int value) {
    std::printf("caught %d, rethrowing\n", value);
    throw value + 1;
  }
}

int cleanupsRun() { return cleanups; }
