/* ELF thread-local storage: a .tbss section. */
__thread int per_thread_counter;

int main(void) { return ++per_thread_counter; }
