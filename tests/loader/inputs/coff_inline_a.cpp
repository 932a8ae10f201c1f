// One of two objects that both carry a copy of the same inline function
// (a COMDAT section each).
[[gnu::noinline]] inline int fixture_shared_helper(int x) { return x * 7 + 1; }
extern "C" int fixture_inline_a(int x) { return fixture_shared_helper(x) + 100; }
