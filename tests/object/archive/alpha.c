/* A member every test needs: a function and a variable. */
int alpha_count = 3;

int alpha(int x) { return x + alpha_count; }
