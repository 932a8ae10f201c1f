/* Functions of a shared library named on the command line. */
#include <stdio.h>

int peer_scale(int value);
const char *peer_name(void);

int main(void) {
  printf("%s scales 6 to %d\n", peer_name(), peer_scale(6));
  return peer_scale(1) - 4;
}
