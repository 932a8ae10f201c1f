/* qsort and bsearch calling back into comparison functions of another
   object, through pointers passed to the C library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int compare_numbers(const void *a, const void *b);
int compare_names(const void *a, const void *b);
extern int comparisons;

int main(void) {
  int numbers[] = {42, -7, 19, 0, 1000, 3, 19, -250};
  size_t count = sizeof numbers / sizeof numbers[0];
  qsort(numbers, count, sizeof numbers[0], compare_numbers);
  for (size_t i = 0; i < count; ++i)
    printf("%d%s", numbers[i], i + 1 < count ? " " : "\n");

  const char *names[] = {"pear", "apple", "fig", "banana", "cherry"};
  qsort(names, 5, sizeof names[0], compare_names);
  for (int i = 0; i < 5; ++i)
    printf("%s%s", names[i], i < 4 ? " " : "\n");
  const char *key = "fig";
  const char **found = bsearch(&key, names, 5, sizeof names[0], compare_names);
  printf("fig at %d\n", found ? (int)(found - names) : -1);
  printf("comparisons happened: %s\n", comparisons > 0 ? "yes" : "no");
  return 0;
}
