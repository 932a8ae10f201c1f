// tessparse: reads Tessara text from standard input and reports, on standard
// error, each construct it parsed or the first syntax error of a construct.
#include "tools/tessparse/StandardStreams.h"

int main() { return tessara::runStandardProgram(); }
