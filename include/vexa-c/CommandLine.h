/* Command-line parsing for C programs.
 *
 * Parses the program's arguments against every option the library's
 * components registered. Problems found by the parser itself (an unknown
 * argument, a missing positional) are ignored silently and never end the
 * process; problems with an option's value are still reported on standard
 * error. */
#ifndef VEXA_C_COMMANDLINE_H
#define VEXA_C_COMMANDLINE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Reads argc and argv as given to main; consumes nothing. `overview` may be
 * null (no overview line in the help text). */
void VexaParseCommandLine(int argc, const char *const *argv,
                          const char *overview);

#ifdef __cplusplus
}
#endif

#endif
