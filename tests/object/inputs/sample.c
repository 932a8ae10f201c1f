/* A small translation unit with the features the readers must agree on:
   code and data sections, local, global, weak, hidden, common and undefined
   symbols, calls and data references to outside names, a jump table, string
   constants and thread-local data. No headers, so that every compiler of
   the test suite can build it (including gcc -m32 without multilib). */

extern int external_counter;
extern int external_function(int value);
extern const char *external_name(void);

int initialised_data = 42;
int zero_data;
int common_data;
static int local_data = 7;
__thread int thread_data = 3;
#if defined(_WIN32)
int hidden_data = 5; /* COFF has no symbol visibility */
#else
__attribute__((visibility("hidden"))) int hidden_data = 5;
#endif
const char greeting[] = "hello, objects";

__attribute__((weak)) int weak_function(int value) { return value + 1; }

static int local_function(int value) { return value * local_data; }

int dispatch(int selector, int value) {
  switch (selector) {
  case 0: return value + initialised_data;
  case 1: return value - external_counter;
  case 2: return local_function(value);
  case 3: return weak_function(value);
  case 4: return external_function(value) + zero_data;
  case 5: return value ^ common_data;
  case 6: return value + thread_data;
  case 7: return value * hidden_data;
  default: return greeting[value & 7] + external_name()[0];
  }
}

int *address_of_data(void) { return &initialised_data; }
int (*address_of_function(void))(int) { return &external_function; }
