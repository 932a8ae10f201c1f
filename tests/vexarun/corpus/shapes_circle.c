#include <stdio.h>

void register_shape(const char *name);

__attribute__((constructor)) static void announce(void) { register_shape("circle"); }

double circle_area(double radius) { return 3.14159265358979 * radius * radius; }
