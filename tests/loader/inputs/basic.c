/* Loaded into the test process and run; the test compares every answer
   with the same code compiled into the test itself. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writable and read-only data. */
int fixture_data_value = 5;
const int fixture_constant_table[4] = {2, 3, 5, 7};

/* A common symbol (with -fcommon) and a weak definition. */
int fixture_common_counter;
__attribute__((weak)) int fixture_weak_answer(void) { return 17; }

static int initialized;
static int finalized;
__attribute__((constructor)) static void fixture_constructor(void) { initialized = 42; }
__attribute__((destructor)) static void fixture_destructor(void) { finalized = 7; }
int fixture_initialized(void) { return initialized; }
int fixture_finalized(void) { return finalized; }

static int square(int x) { return x * x; }
int fixture_sum_of_squares(int n) {
  int sum = 0;
  for (int i = 1; i <= n; ++i)
    sum += square(i);
  fixture_common_counter += n;
  return sum;
}

/* A switch dense enough for a jump table. */
int fixture_dispatch(int selector) {
  switch (selector) {
  case 0: return 11;
  case 1: return 23;
  case 2: return 37;
  case 3: return 41;
  case 4: return 59;
  case 5: return 67;
  case 6: return 73;
  case 7: return 89;
  case 8: return 97;
  default: return -1;
  }
}

static const char *const names[] = {"zero", "one", "two", "three", "four"};
const char *fixture_name(int index) { return names[index % 5]; }

double fixture_polynomial(double x) { return 3.25 * x * x - 1.5 * x + 0.125; }

static int compare_ints(const void *a, const void *b) {
  int x = *(const int *)a;
  int y = *(const int *)b;
  return (x > y) - (x < y);
}

/* qsort calls back into the loaded code; malloc and snprintf come from the
   C library. */
int fixture_sorted_text(char *out, int size) {
  static const int input[] = {42, 7, 19, 3, 88, 61, 5, 27};
  int count = sizeof input / sizeof input[0];
  int *values = malloc(sizeof input);
  if (!values)
    return -1;
  memcpy(values, input, sizeof input);
  qsort(values, count, sizeof values[0], compare_ints);
  int used = 0;
  for (int i = 0; i < count && used < size; ++i)
    used += snprintf(out + used, size - used, i ? ",%d" : "%d", values[i]);
  free(values);
  return used;
}

int fixture_weak_caller(void) { return fixture_weak_answer() * 2; }
