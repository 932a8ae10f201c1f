// A C++ shared library of the test tree for the "cxxlibrary" corpus program.
// It brings the shared C++ runtime into the process beside the one vexarun
// may carry: streams, strings and exceptions must still work across the
// boundary in both directions.
#include <iostream>
#include <stdexcept>
#include <string>

std::string peer_greet(const std::string &who) {
  std::cout << "the library greets " << who << std::endl;
  return "greeted:" + who;
}

void peer_throw(int code) {
  throw std::out_of_range("code " + std::to_string(code) + " from the library");
}

int peer_call(int (*callback)(int), int value) {
  try {
    return callback(value);
  } catch (const std::invalid_argument &error) {
    std::cout << "the library caught: " << error.what() << std::endl;
    return -1;
  }
}
