/* References to the C library's data: stdout, errno and environ. */
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

extern char **environ;

int fixture_stdout_is_open(void) { return stdout != NULL && fileno(stdout) >= 0; }

int fixture_errno_round_trip(int value) {
  errno = value;
  return errno;
}

int fixture_environment_count(void) {
  int count = 0;
  for (char **entry = environ; entry && *entry; ++entry)
    ++count;
  return count;
}
