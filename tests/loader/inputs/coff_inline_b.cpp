// The second object with its own copy of the inline function.
[[gnu::noinline]] inline int fixture_shared_helper(int x) { return x * 7 + 1; }
extern "C" int fixture_inline_b(int x) { return fixture_shared_helper(x) + 200; }
