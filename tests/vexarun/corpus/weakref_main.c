/* Weak references nobody links in: they read as null, and the archive
   member that defines them is not brought in for them. */
#include <stdio.h>

extern void optional_hook(void) __attribute__((weak));
extern int optional_setting __attribute__((weak));

int main(void) {
  printf("hook %s, setting %s\n", optional_hook ? "present" : "absent",
         &optional_setting ? "present" : "absent");
  if (optional_hook)
    optional_hook();
  return 0;
}
