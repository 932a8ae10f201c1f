/* A member whose file name needs the long-name table. */
int alpha(int x);

int beta(int x) { return alpha(x) * 2; }
