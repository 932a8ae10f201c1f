/* A static library of several members of which only some are needed: the
   members defining what main uses come in (and their constructors run);
   the others never load, though one of them could not even be resolved. */
#include <stdio.h>

double circle_area(double radius);
double square_area(double side);
extern int registered_shapes;

int main(void) {
  printf("circle %.3f, square %.1f\n", circle_area(2.0), square_area(3.0));
  printf("%d shape(s) registered\n", registered_shapes);
  return 0;
}
