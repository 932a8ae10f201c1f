#include "tools/tessparse/Parser.h"

#include <cstddef>
#include <new>
#include <span>
#include <string_view>

namespace tessara {

int runProgram(CharSource &input, TextSink &output) {
  try {
    Lexer lexer(input);
    Parser parser(lexer, output);
    parser.run();
  } catch (const std::bad_alloc &) {
    // The syntax tree and the parser's stacks grow with the construct being
    // parsed; one too large for memory gets a message, not an abort.
    output.write("Error: out of memory\n");
    return 1;
  }
  return 0;
}

Parser::Parser(Lexer &lexer, TextSink &output) : lexer_(lexer), output_(output) {
  operatorPrecedence_['<'] = 10;
  operatorPrecedence_['+'] = 20;
  operatorPrecedence_['-'] = 20;
  operatorPrecedence_['*'] = 40;
}

void Parser::run() {
  output_.write("ready> ");
  advance();
  runPromptLoop();
}

int Parser::tokenPrecedence() const {
  if (currentToken_ < 0 || currentToken_ > 127)
    return -1;
  int precedence = operatorPrecedence_[static_cast<std::size_t>(currentToken_)];
  return precedence <= 0 ? -1 : precedence;
}

std::nullptr_t Parser::reportSyntaxError(const char *message) {
  output_.write("Error: ");
  output_.write(message);
  output_.write("\n");
  return nullptr;
}

void Parser::parseNumber() {
  operands_.push_back(arena_.make<NumberNode>(lexer_.numberValue()));
  advance();
}

void Parser::openGroup(bool isCall) {
  groups_.push_back(Group{isCall, operands_.size(), operators_.size()});
}

void Parser::parseParenthesized() {
  advance(); // past "("
  openGroup(false);
}

Parser::PrimaryResult Parser::parseIdentifierOrCall() {
  std::string_view name = copyIdentifier();
  advance();
  if (currentToken_ != '(') {
    operands_.push_back(arena_.make<VariableNode>(name));
    return PrimaryResult::Operand;
  }
  advance(); // past "("
  if (currentToken_ == ')') {
    advance();
    operands_.push_back(arena_.make<CallNode>(name, std::span<ExprNode *const>{}));
    return PrimaryResult::Operand;
  }
  calleeNames_.push_back(name);
  openGroup(true);
  return PrimaryResult::OpenedGroup;
}

Parser::PrimaryResult Parser::parsePrimary() {
  switch (currentToken_) {
  case TokenIdentifier:
    return parseIdentifierOrCall();
  case TokenNumber:
    parseNumber();
    return PrimaryResult::Operand;
  case '(':
    parseParenthesized();
    return PrimaryResult::OpenedGroup;
  default:
    reportSyntaxError("unknown token when expecting an expression");
    return PrimaryResult::Failed;
  }
}

void Parser::reduceOperators(int minimum) {
  std::size_t base = groups_.empty() ? 0 : groups_.back().operatorBase;
  while (operators_.size() > base && operators_.back().precedence >= minimum) {
    char op = operators_.back().op;
    operators_.pop_back();
    ExprNode *right = operands_.back();
    operands_.pop_back();
    ExprNode *&left = operands_.back();
    left = arena_.make<BinaryNode>(op, left, right);
  }
}

ExprNode *Parser::failExpression(const char *message) {
  if (message)
    reportSyntaxError(message);
  // The partial trees stay in the arena until the construct is released.
  groups_.clear();
  calleeNames_.clear();
  operators_.clear();
  operands_.clear();
  return nullptr;
}

// Operator-precedence parsing with explicit stacks. Each pending operator
// waits for its right operand; a new operator first combines the pending
// ones of the same group that bind at least as tightly, which groups equal
// precedences to the left ("a-b-c" is "(a-b)-c") and tighter operators first
// ("a+b*c" is "a+(b*c)"). A closing parenthesis or argument separator first
// combines everything inside its group into one operand.
ExprNode *Parser::parseExpression() {
  failExpression(nullptr);
  for (;;) {
    // A primary is expected here.
    PrimaryResult primary = parsePrimary();
    if (primary == PrimaryResult::Failed)
      return failExpression(nullptr);
    if (primary == PrimaryResult::OpenedGroup)
      continue;

    // An operand is complete: an operator, a group's end or the end of the
    // whole expression follows.
    for (;;) {
      int precedence = tokenPrecedence();
      if (precedence > 0) {
        reduceOperators(precedence);
        operators_.push_back(PendingOperator{static_cast<char>(currentToken_), precedence});
        advance();
        break;
      }
      reduceOperators(0);
      if (groups_.empty()) {
        ExprNode *result = operands_.back();
        operands_.clear();
        return result;
      }
      Group &group = groups_.back();
      if (!group.isCall) {
        if (currentToken_ != ')')
          return failExpression("expected ')'");
        advance();
        // The inner expression itself is the operand; parentheses leave no
        // node of their own.
        groups_.pop_back();
        continue;
      }
      // The argument just finished stays on the operand stack.
      if (currentToken_ == ')') {
        advance();
        std::span<ExprNode *const> arguments = arena_.copyArray(
            std::span<ExprNode *const>(operands_).subspan(group.operandBase));
        operands_.resize(group.operandBase);
        operands_.push_back(arena_.make<CallNode>(calleeNames_.back(), arguments));
        calleeNames_.pop_back();
        groups_.pop_back();
        continue;
      }
      if (currentToken_ != ',')
        return failExpression("Expected ')' or ',' in argument list");
      advance();
      break;
    }
  }
}

SignatureNode *Parser::parseSignature() {
  if (currentToken_ != TokenIdentifier)
    return reportSyntaxError("Expected function name in prototype");
  std::string_view name = copyIdentifier();
  advance();
  if (currentToken_ != '(')
    return reportSyntaxError("Expected '(' in prototype");
  parameterNames_.clear();
  while (advance() == TokenIdentifier)
    parameterNames_.push_back(copyIdentifier());
  if (currentToken_ != ')')
    return reportSyntaxError("Expected ')' in prototype");
  advance();
  return arena_.make<SignatureNode>(
      SignatureNode{name, arena_.copyArray(std::span<const std::string_view>(parameterNames_))});
}

DefinitionNode *Parser::parseDefinition() {
  advance(); // past "def"
  SignatureNode *signature = parseSignature();
  if (!signature)
    return nullptr;
  ExprNode *body = parseExpression();
  if (!body)
    return nullptr;
  return arena_.make<DefinitionNode>(DefinitionNode{signature, body});
}

SignatureNode *Parser::parseExternal() {
  advance(); // past "extern"
  return parseSignature();
}

DefinitionNode *Parser::parseTopLevel() {
  ExprNode *body = parseExpression();
  if (!body)
    return nullptr;
  SignatureNode *signature = arena_.make<SignatureNode>(SignatureNode{"__anon_expr", {}});
  return arena_.make<DefinitionNode>(DefinitionNode{signature, body});
}

void Parser::runPromptLoop() {
  for (;;) {
    output_.write("ready> ");
    switch (currentToken_) {
    case TokenEof:
      return;
    case ';':
      advance();
      break;
    case TokenDef:
      if (parseDefinition())
        output_.write("Parsed a function definition.\n");
      else
        advance();
      break;
    case TokenExtern:
      if (parseExternal())
        output_.write("Parsed an extern\n");
      else
        advance();
      break;
    default:
      if (parseTopLevel())
        output_.write("Parsed a top-level expr\n");
      else
        advance();
      break;
    }
    // The program only checks syntax: the construct's trees go at once.
    releaseTrees();
  }
}

} // namespace tessara
