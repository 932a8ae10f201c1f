#include <stdio.h>

int registered_shapes;

void register_shape(const char *name) {
  ++registered_shapes;
  printf("registered %s\n", name);
}
