#include <string.h>

int comparisons;

int compare_numbers(const void *a, const void *b) {
  ++comparisons;
  int x = *(const int *)a, y = *(const int *)b;
  return (x > y) - (x < y);
}

int compare_names(const void *a, const void *b) {
  ++comparisons;
  return strcmp(*(const char *const *)a, *(const char *const *)b);
}
