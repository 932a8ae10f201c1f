/* The arguments after "--" and the environment reach main. argv[0] is the
   program's name, which differs between the runs, so only its presence is
   shown. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  printf("argc %d, argv[0] %s\n", argc, argv[0] && argv[0][0] ? "present" : "missing");
  for (int i = 1; i < argc; ++i)
    printf("argv[%d] = '%s' (%zu bytes)\n", i, argv[i], strlen(argv[i]));
  printf("argv[argc] is %s\n", argv[argc] ? "not null" : "null");
  const char *value = getenv("VEXARUN_CORPUS_VALUE");
  printf("VEXARUN_CORPUS_VALUE=%s\n", value ? value : "(unset)");
  return argc;
}
