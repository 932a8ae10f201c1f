# Cross build for Linux on i386 (i686) with Debian's cross compiler. Tests
# run under qemu-user: the emulator is one word (the test runner starts it as
# a single command) and finds the target's dynamic loader and libraries
# through the environment the tests are given (VEXA_EMULATOR_ENVIRONMENT).
# LD_LIBRARY_PATH matters here: without it the cross dynamic loader follows
# the host's cache to the host's own 32-bit C library (a different build),
# whose threads then hang. Death tests fork, as in the AArch64 build, and the
# mutation runs of the object readers and of the loader are shorter (each
# mutant costs tens of times more under the emulator).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386)
set(VEXA_EMULATOR_ENVIRONMENT
  "QEMU_LD_PREFIX=/usr/i686-linux-gnu"
  "QEMU_SET_ENV=LD_LIBRARY_PATH=/usr/i686-linux-gnu/lib"
  "GTEST_DEATH_TEST_STYLE=fast"
  "VEXA_MUTANTS_PER_FORMAT=4000"
  "VEXA_LOADER_MUTANTS=2000")
