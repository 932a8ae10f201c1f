/* In the archive; only weak references name it, so it stays out. */
#include <stdio.h>

int optional_setting = 5;
void optional_hook(void) { puts("hook called"); }
