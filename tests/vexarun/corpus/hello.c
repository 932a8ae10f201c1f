/* The smallest program: output, an exit status of its own. */
#include <stdio.h>

int main(void) {
  printf("hello, world\n");
  return 3;
}
