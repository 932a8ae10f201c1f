#include <stdio.h>

__attribute__((constructor(200))) static void b_200(void) { printf("constructor b 200\n"); }
__attribute__((constructor(101))) static void b_101(void) { printf("constructor b 101\n"); }
__attribute__((constructor)) static void b_plain(void) { printf("constructor b plain\n"); }
__attribute__((constructor)) static void b_plain_second(void) { printf("constructor b plain second\n"); }
__attribute__((destructor(200))) static void b_end_200(void) { printf("destructor b 200\n"); }
__attribute__((destructor)) static void b_end(void) { printf("destructor b plain\n"); }
