/* Weak definitions overridden by strong ones of another object, for a
   function and for data; a weak definition nobody overrides stays. */
#include <stdio.h>

const char *greeting(void);
const char *greeting_through_default_object(void);
const char *kept_default(void);
extern int level;

int main(void) {
  printf("%s / level %d\n", greeting(), level);
  printf("from the weak object: %s, %s\n", greeting_through_default_object(), kept_default());
  return 0;
}
