#include <cstdio>
#include <string>

struct Counted {
  Counted() : text("helper") { std::printf("construct %s\n", text.c_str()); }
  ~Counted() { std::printf("destroy %s\n", text.c_str()); }
  std::string text;
};

static Counted counted;

int helperValue() { return int(counted.text.size()) * 6; }
