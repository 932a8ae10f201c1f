/* Wants two names nobody defines. */
int missing_function(int);
extern int missing_data;
int helper_wanting_more(void);

int main(void) { return missing_function(missing_data) + helper_wanting_more(); }
