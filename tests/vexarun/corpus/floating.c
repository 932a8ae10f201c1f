/* Floating point through the C library and the math library. */
#include <math.h>
#include <stdio.h>

static double integrate(double (*f)(double), double a, double b, int steps) {
  double h = (b - a) / steps, sum = 0.5 * (f(a) + f(b));
  for (int i = 1; i < steps; ++i)
    sum += f(a + i * h);
  return sum * h;
}

static double bell(double x) { return exp(-x * x); }

int main(void) {
  printf("%.10f\n", sqrt(2.0));
  printf("%.6f %.6f %.6f\n", sin(1.0), cos(1.0), atan2(1.0, -1.0));
  printf("%.4e %g\n", pow(10.0, -7.5), fmod(10.5, 3.0));
  printf("%.8f\n", integrate(bell, -4.0, 4.0, 1000));
  float f = 1.0f / 3.0f;
  long double l = 1.0L / 3.0L;
  printf("%.7f %.15Lf\n", f, l);
  printf("%d %d\n", (int)lround(2.5), (int)floor(-2.5));
  return 0;
}
