/* The small object of the per-object benchmark, loaded 1,000 times; built
   as a shared library too, for the dlopen comparison. */
#include <string.h>

static const char message[] = "a small loaded object";
int small_counter = 3;

int small_length(void) { return (int)strlen(message) + small_counter; }
int small_twice(int x) { return 2 * x + small_counter; }
