/* setjmp in one object, longjmp from deep inside another. */
#include <setjmp.h>
#include <stdio.h>

extern jmp_buf recovery;
int descend(int depth, int limit);

jmp_buf recovery;

int main(void) {
  volatile int attempts = 0;
  int code = setjmp(recovery);
  ++attempts;
  printf("setjmp returned %d (attempt %d)\n", code, attempts);
  if (code < 3)
    descend(0, 5 + code);
  printf("done after %d attempts\n", attempts);
  return 0;
}
