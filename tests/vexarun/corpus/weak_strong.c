const char *greeting(void) { return "strong greeting"; }
int level = 9;
