/* Wants one of the same names as missing_main.c. */
int missing_function(int);

int helper_wanting_more(void) { return missing_function(2); }
