/* Never wanted: loading it would fail on the missing name and print. */
#include <stdio.h>

int no_such_function_anywhere(void);

__attribute__((constructor)) static void loaded(void) { printf("unused member loaded\n"); }

int triangle_area(int base, int height) { return no_such_function_anywhere() + base * height / 2; }
