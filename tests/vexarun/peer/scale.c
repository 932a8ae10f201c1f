/* A shared library of the test tree that the "library" corpus program
   takes its functions from: vexarun loads it with -L and -l, the linked
   program links against it. */
int peer_scale(int value) { return value * 7; }
const char *peer_name(void) { return "the peer library"; }
