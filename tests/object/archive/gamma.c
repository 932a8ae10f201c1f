/* Weak and common definitions: both count as defined for the index. */
__attribute__((weak)) int gamma_weak(void) { return 7; }
int gamma_common;
static int gamma_hidden(void) { return 1; }
int gamma_uses_hidden(void) { return gamma_hidden(); }
