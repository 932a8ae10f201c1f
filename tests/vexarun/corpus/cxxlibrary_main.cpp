// C++ objects using a C++ shared library named on the command line.
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

std::string peer_greet(const std::string &who);
void peer_throw(int code);
int peer_call(int (*callback)(int), int value);

static int refuseOdd(int value) {
  if (value % 2)
    throw std::invalid_argument("odd value " + std::to_string(value));
  return value / 2;
}

int main() {
  std::vector<std::string> names{"world", "objects"};
  for (const std::string &name : names)
    std::cout << peer_greet(name) << '\n';
  try {
    peer_throw(7);
  } catch (const std::logic_error &error) {
    std::cout << "caught from the library: " << error.what() << '\n';
  }
  std::cout << "halved: " << peer_call(refuseOdd, 10) << '\n';
  std::cout << "refused: " << peer_call(refuseOdd, 3) << std::endl;
  return 5;
}
