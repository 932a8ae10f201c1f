/* Common symbols (tentative definitions, compiled with -fcommon) shared by
   several objects, one of which also gives a real definition. */
#include <stdio.h>

int shared_counter;
int shared_table[16];
int with_value;

void bump_from_other(int times);

int main(void) {
  for (int i = 0; i < 16; ++i)
    shared_table[i] = i * i;
  bump_from_other(5);
  shared_counter += 100;
  int sum = 0;
  for (int i = 0; i < 16; ++i)
    sum += shared_table[i];
  printf("counter %d, table sum %d, with_value %d\n", shared_counter, sum, with_value);
  return 0;
}
