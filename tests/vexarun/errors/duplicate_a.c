int twice_defined(void) { return 1; }

int main(void) { return twice_defined(); }
