/* Wants the function that the archive of foreign objects defines. */
int twice_defined(void);

int main(void) { return twice_defined(); }
