/* "mul" and "add" for filterjit, exported by a shared library the program
 * links against: the JIT finds them among the modules already loaded in the
 * process, which is the only place filterjit's allow filter lets it look. */
#if defined(_WIN32)
#define FILTERJIT_HOST_EXPORT __declspec(dllexport)
#else
#define FILTERJIT_HOST_EXPORT __attribute__((visibility("default")))
#endif

FILTERJIT_HOST_EXPORT int mul(int a, int b) { return a * b; }
FILTERJIT_HOST_EXPORT int add(int a, int b) { return a + b; }
