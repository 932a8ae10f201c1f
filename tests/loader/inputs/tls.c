/* A thread-local variable defined in the object. */
__thread int fixture_thread_counter;
int fixture_bump_thread_counter(void) { return ++fixture_thread_counter; }
