#include <setjmp.h>
#include <stdio.h>

extern jmp_buf recovery;

int descend(int depth, int limit) {
  if (depth == limit) {
    printf("jumping back from depth %d\n", depth);
    longjmp(recovery, limit - 4);
  }
  return descend(depth + 1, limit) + 1;
}
