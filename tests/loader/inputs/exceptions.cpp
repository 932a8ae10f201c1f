// C++ exceptions thrown and caught inside the loaded object, thrown out of
// it into the host, and thrown by the host through the loaded frames.
#include <stdexcept>
#include <string>

namespace fixture {

struct Failure : std::runtime_error {
  explicit Failure(int code) : std::runtime_error("failure " + std::to_string(code)), code(code) {}
  int code;
};

[[gnu::noinline]] static int mayThrow(int x) {
  if (x > 10)
    throw Failure(x);
  return x * 2;
}

} // namespace fixture

extern "C" int fixture_catch_inside(int x) {
  try {
    return fixture::mayThrow(x);
  } catch (const fixture::Failure &failure) {
    return -failure.code;
  }
}

extern "C" int fixture_throw_out(int x) {
  if (x < 0)
    throw std::invalid_argument("negative");
  return fixture::mayThrow(x);
}

// Calls a host function that may throw; the exception passes through this
// frame, which catches only std::out_of_range.
extern "C" int fixture_call_host(int (*host)(int), int x) {
  try {
    return host(x) + 1;
  } catch (const std::out_of_range &) {
    return -1;
  }
}
