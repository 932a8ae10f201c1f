__attribute__((weak)) const char *greeting(void) { return "weak greeting"; }
__attribute__((weak)) const char *unclaimed(void) { return "weak default kept"; }
__attribute__((weak)) int level = 1;

const char *greeting_through_default_object(void) { return greeting(); }
const char *kept_default(void) { return unclaimed(); }
