# Cross build for Linux on AArch64 with Debian's cross compiler. Tests run
# under qemu-user: the emulator is one word (the test runner starts it as a
# single command) and finds the target's dynamic loader and libraries through
# the environment the tests are given (VEXA_EMULATOR_ENVIRONMENT).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# Death tests fork instead of re-running the binary (without a registered
# binary format the kernel cannot start an AArch64 executable by itself), and
# the mutation runs of the object readers and of the loader are shorter (each
# mutant costs tens of times more under the emulator).
set(VEXA_EMULATOR_ENVIRONMENT
  "QEMU_LD_PREFIX=/usr/aarch64-linux-gnu"
  "QEMU_SET_ENV=LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib"
  "GTEST_DEATH_TEST_STYLE=fast"
  "VEXA_MUTANTS_PER_FORMAT=4000"
  "VEXA_LOADER_MUTANTS=2000")
