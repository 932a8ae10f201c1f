#include <stdio.h>
#include <stdlib.h>

void leave_from_depth(int depth) {
  if (depth == 3) {
    printf(", leaving at depth %d\n", depth);
    exit(42);
  }
  leave_from_depth(depth + 1);
}
