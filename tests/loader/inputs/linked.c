/* Compared byte for byte with what GNU ld writes for it. It includes no
   header, so it compiles for every target, big-endian AArch64 too (which has
   no C library here); the names it uses but does not define are given
   addresses at link time. */
extern int ext_counter;
extern int ext_table[16];
extern int ext_add(int, int);
extern void ext_log(const char *, ...);
extern double ext_scale;

static int local_state = 3;
int exported_value = 42;
long long wide_value = 0x1122334455667788LL;
const char *const names[] = {"zero", "one", "two", "three"};
static const double coefficients[] = {1.5, -2.25, 3.125, 0.0625};
int (*const callbacks[])(int, int) = {ext_add, 0};
int *const counter_address = &ext_counter;
static int zeroed[32];
static char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
static short halves[5] = {10, 20, 30, 40, 50};

/* A switch dense enough for a jump table. */
int linked_dispatch(int selector, int x) {
  switch (selector) {
  case 0: return x + 11;
  case 1: return x * 23;
  case 2: return x - 37;
  case 3: return x ^ 41;
  case 4: return x << 3;
  case 5: return x % 67 + 1;
  case 6: return ext_add(x, 73);
  case 7: return x & 89;
  default: return -1;
  }
}

double linked_polynomial(double x) {
  return ((coefficients[3] * x + coefficients[2]) * x + coefficients[1]) * x +
         coefficients[0] * ext_scale;
}

int linked_use_outside(int x) {
  ext_counter += x;
  ext_table[x & 15] = ext_add(x, local_state);
  return ext_counter + ext_table[(x + 1) & 15];
}

const char *linked_name(int index) { return names[index & 3]; }
int *linked_zeroed(int index) { return &zeroed[index & 31]; }
int linked_small_data(int index) { return bytes[index % 7] + halves[index % 5]; }

__attribute__((noinline)) static int helper(int x) { return x * 3 + local_state; }
int linked_calls_helper(int x) { return helper(x) + helper(x + 1); }

void linked_logs(int x) { ext_log("value %d of %s\n", x, names[x & 3]); }

/* A tail call: a jump, not a call, to the outside. */
int linked_tail(int x) { return ext_add(x, exported_value); }
