/* A section of the image's thread-local storage, as Microsoft-style code
   has it (MinGW's own thread-local variables are emulated and need none). */
int per_thread_counter __attribute__((section(".tls$"))) = 1;

int main(void) { return per_thread_counter; }
