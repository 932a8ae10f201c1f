// tessparse: reads Tessara text from standard input and reports, on standard
// error, each construct it parsed or the first syntax error of a construct.
#include "tools/tessparse/Lexer.h"
#include "tools/tessparse/Parser.h"
#include "tools/tessparse/TextSink.h"

#include <cstdio>

int main() {
  tessara::StandardInput input;
  tessara::FileSink output(stderr);
  return tessara::runProgram(input, output);
}
