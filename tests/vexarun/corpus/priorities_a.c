/* Constructors and destructors with priorities in two objects, and plain
   ones: they run by priority across the objects, then in link order. */
#include <stdio.h>

__attribute__((constructor(300))) static void a_300(void) { printf("constructor a 300\n"); }
__attribute__((constructor(101))) static void a_101(void) { printf("constructor a 101\n"); }
__attribute__((constructor)) static void a_plain(void) { printf("constructor a plain\n"); }
__attribute__((destructor(101))) static void a_end_101(void) { printf("destructor a 101\n"); }
__attribute__((destructor)) static void a_end(void) { printf("destructor a plain\n"); }

int main(void) {
  printf("main\n");
  return 0;
}
