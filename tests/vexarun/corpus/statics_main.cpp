// C++ static objects with constructors and destructors in two objects, an
// at-exit handler registered by main, and iostream output.
#include <cstdio>
#include <cstdlib>
#include <iostream>

struct Tracer {
  explicit Tracer(const char *name) : name(name) { std::printf("construct %s\n", name); }
  ~Tracer() { std::printf("destroy %s\n", name); }
  const char *name;
};

Tracer first("main first");
static Tracer second("main second");
extern int helperValue();

static void handler() { std::printf("at-exit handler of main\n"); }

int main() {
  static Tracer local("function-local static");
  std::atexit(handler);
  std::cout << "helper says " << helperValue() << std::endl;
  return 0;
}
