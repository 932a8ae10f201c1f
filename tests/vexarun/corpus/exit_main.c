/* exit() from deep inside: the at-exit handlers run newest first, then the
   destructors, and the status reaches the caller. Output still buffered in
   stdio is written. */
#include <stdio.h>
#include <stdlib.h>

void leave_from_depth(int depth);

static void first_handler(void) { printf("handler registered first\n"); }
static void second_handler(void) { printf("handler registered second\n"); }
__attribute__((destructor)) static void goodbye(void) { printf("destructor\n"); }

int main(void) {
  atexit(first_handler);
  atexit(second_handler);
  printf("buffered before exit");
  leave_from_depth(0);
  printf("never printed\n");
  return 0;
}
