// The Tessara parser and the interactive prompt loop of tessparse.
//
// Grammar (terminals are lexer tokens):
//   top level:  "def" signature expression | "extern" signature | ";" | expression
//   signature:  identifier "(" identifier* ")"
//   expression: primary (binary-operator primary)*, grouped by precedence
//   primary:    identifier | identifier "(" [expression ("," expression)*] ")"
//             | number | "(" expression ")"
//
// Binary operators group to the left by this precedence table:
//   "<" 10, "+" 20, "-" 20, "*" 40.
//
// Expressions nest through parentheses and call arguments, and input may nest
// them hundreds of thousands deep. The expression parser therefore keeps its
// own stacks (pending operands, pending operators, open groups) instead of
// recursing, so the machine stack stays flat whatever the input.
#pragma once

#include "tools/tessparse/Lexer.h"
#include "tools/tessparse/SyntaxTree.h"
#include "tools/tessparse/TextSink.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace tessara {

// The whole program over the given input and output: runs the prompt loop to
// the end of input and returns the exit status, 0. A construct too large for
// memory ends the run with "Error: out of memory" and status 1.
int runProgram(CharSource &input, TextSink &output);

class Parser {
public:
  // Prompts, confirmations and error lines all go to `output`.
  Parser(Lexer &lexer, TextSink &output);

  // The program: writes the first prompt, reads the first token and runs the
  // prompt loop until the end of input.
  void run();

  // Each parse operation starts at currentToken() and leaves it at the first
  // token after what it consumed. On a syntax error it writes one line
  // "Error: <message>" and returns null. The trees live in the parser's
  // arena until releaseTrees() (the prompt loop calls it after every
  // construct) or the parser's end.
  ExprNode *parseExpression();
  SignatureNode *parseSignature();
  DefinitionNode *parseDefinition();
  SignatureNode *parseExternal();
  DefinitionNode *parseTopLevel();

  // Gives up every tree parsed so far, at once.
  void releaseTrees() { arena_.release(); }
  const NodeArena &arena() const { return arena_; }

  // Prompts with "ready> ", parses one construct and reports it, until the
  // end of input. Expects the first token to have been read.
  void runPromptLoop();

  int currentToken() const { return currentToken_; }
  int advance() { return currentToken_ = lexer_.nextToken(); }
  // Precedence of the current token as a binary operator, or -1.
  int tokenPrecedence() const;

private:
  // An operator whose right operand is still being parsed.
  struct PendingOperator {
    char op;
    int precedence;
  };
  // An open parenthesis or argument list, with the depth of the operand and
  // operator stacks when it opened: everything above those marks belongs to
  // it. The finished arguments of a call wait on the operand stack too, and
  // the callee's name on calleeNames_, so an open group costs little memory
  // however deep the nesting.
  struct Group {
    bool isCall;
    std::size_t operandBase;
    std::size_t operatorBase;
  };
  enum class PrimaryResult { Operand, OpenedGroup, Failed };

  std::nullptr_t reportSyntaxError(const char *message);

  PrimaryResult parsePrimary();
  void parseNumber();
  PrimaryResult parseIdentifierOrCall();
  void parseParenthesized();
  void openGroup(bool isCall);
  // Combines pending operators of the innermost group that bind at least as
  // tightly as `minimum` with their operands, innermost first.
  void reduceOperators(int minimum);
  ExprNode *failExpression(const char *message);
  std::string_view copyIdentifier() { return arena_.copyText(lexer_.identifierText()); }

  Lexer &lexer_;
  TextSink &output_;
  int currentToken_ = TokenEof;
  // Indexed by character 0 to 127; 0 means "not an operator".
  std::array<int, 128> operatorPrecedence_{};

  NodeArena arena_;
  // Work stacks of parseExpression and parseSignature, kept between calls to
  // reuse storage. The names they hold are already copies in the arena.
  std::vector<ExprNode *> operands_;
  std::vector<PendingOperator> operators_;
  std::vector<Group> groups_;
  std::vector<std::string_view> calleeNames_; // of the open calls, innermost last
  std::vector<std::string_view> parameterNames_;
};

} // namespace tessara
