// The parser and prompt loop: exact transcripts, tree shapes, agreement with
// a plain recursive-descent reading of the grammar, and inputs far deeper
// than the machine stack.
#include "tools/tessparse/Lexer.h"
#include "tools/tessparse/Parser.h"
#include "tools/tessparse/SyntaxTree.h"
#include "tools/tessparse/TextSink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tessara {
namespace {

// Runs the parser's own prompt loop over the whole input and returns everything it wrote: prompts,
// confirmations and error messages in order, so tests can compare complete sessions as one string.
std::string transcript(const std::string &input) {
  MemorySource source(input);
  Lexer lexer(source);
  StringSink output;
  Parser parser(lexer, output);
  parser.run();
  return output.text();
}

// Reserving the final size up front spares the reallocations that a million appends would
// otherwise cause; a count of zero gives an empty string.
std::string repeat(const std::string &piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

// Writes a tree as an s-expression: "(+ a (* b 2))", "(call f x 1)".
std::string dump(const ExprNode &node) {
  // Each kind is tried in turn, and a nodeAs that does not match falls through to the next.
  // Children are dumped by recursion, one stack frame or more per tree level, so this is fit for
  // shallow trees only; DeepTreeHasTheExpectedShape walks its tree with a loop instead.
  if (auto *number = nodeAs<NumberNode>(node)) {
    char text[64];
    // "%g" gives up to six significant digits without trailing zeros, so 1 prints as "1" and 2.5
    // as "2.5". RecursiveParser must format numbers the same way, or the two tree texts would
    // differ for equal values.
    std::snprintf(text, sizeof text, "%g", number->value);
    return text;
  }
  if (auto *variable = nodeAs<VariableNode>(node))
    return std::string(variable->name);
  if (auto *binary = nodeAs<BinaryNode>(node))
    return std::string("(") + binary->op + " " + dump(*binary->left) + " " + dump(*binary->right) + ")";
  if (auto *call = nodeAs<CallNode>(node)) {
    std::string text = "(call " + std::string(call->callee);
    for (const ExprNode *argument : call->arguments)
      text += " " + dump(*argument);
    return text + ")";
  }
  return "?";
}

// Gives "[foo x y z]", or "[sin]" when there are no parameters. RecursiveParser::parseSignature
// builds the same form directly from tokens, so a change here has to be made there too.
std::string dump(const SignatureNode &signature) {
  std::string text = "[" + std::string(signature.name);
  for (std::string_view parameter : signature.parameterNames)
    text += " " + std::string(parameter);
  return text + "]";
}

// These texts serve both the expected transcripts and the log that RecursiveParser writes, so the
// comparisons need them to match the program's output byte for byte, line breaks included.
const std::string prompt = "ready> ";
const std::string definition = "Parsed a function definition.\n";
const std::string external = "Parsed an extern\n";
const std::string expression = "Parsed a top-level expr\n";
const std::string unknownToken = "Error: unknown token when expecting an expression\n";

TEST(PromptLoop, Transcripts) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Expected outputs start with two prompts: one is written before the first token is read,
  // another at the top of the first pass. Each further pass adds one. For "4+5;" the passes are
  // the sum, the semicolon and the end of input, giving p, p, the confirmation, p, p.
  const std::string p = prompt;
  // After an error one token is dropped and parsing resumes at the next, so a single mistake may
  // produce several lines. "foo(1 2)" fails at 2 and drops it; the ")" left over then fails as an
  // unknown token. In "1 + def f(x) x" the dropped token is "def", so "f(x)" is read as a call and
  // "x" as another expression.
  const std::vector<Case> cases = {
      {"", p + p},
      {"# nothing but a comment", p + p},
      {"def foo(x y) x+y", p + p + definition + p},
      {"def f() 1", p + p + definition + p},
      {"def f(x)\n  x *\n  2\n", p + p + definition + p},
      {"extern sin(a)", p + p + external + p},
      {"extern sin()", p + p + external + p},
      {"4+5;", p + p + expression + p + p},
      {";;;", p + p + p + p + p},
      {"x y z", p + p + expression + p + expression + p + expression + p},
      {"foo(1, 2)", p + p + expression + p},
      {"foo()", p + p + expression + p},
      {"f(g(1), (2))", p + p + expression + p},
      {"((1))", p + p + expression + p},
      {"foo(1 2)",
       p + p + "Error: Expected ')' or ',' in argument list\n" + p + unknownToken + p},
      {"foo(1,)", p + p + unknownToken + p},
      {"def foo(x, y) x",
       p + p + "Error: Expected ')' in prototype\n" + p + expression + p + unknownToken + p +
           expression + p},
      {"(1+2", p + p + "Error: expected ')'\n" + p},
      {"(1 2)", p + p + "Error: expected ')'\n" + p + unknownToken + p},
      {"(((1 ; 2+3", p + p + "Error: expected ')'\n" + p + expression + p},
      {"()", p + p + unknownToken + p},
      {"4/2", p + p + expression + p + unknownToken + p + expression + p},
      {"1 +", p + p + unknownToken + p},
      {"1 + def f(x) x", p + p + unknownToken + p + expression + p + expression + p},
      {"def 1", p + p + "Error: Expected function name in prototype\n" + p},
      {"extern", p + p + "Error: Expected function name in prototype\n" + p},
      {"extern foo x", p + p + "Error: Expected '(' in prototype\n" + p},
      {"def f(x", p + p + "Error: Expected ')' in prototype\n" + p},
      {"def f(x)", p + p + unknownToken + p},
      {"def f(x) ; 2", p + p + unknownToken + p + expression + p},
      {"\x80", p + p + unknownToken + p},
      {"def def", p + p + "Error: Expected function name in prototype\n" + p},
      {"a_b", p + p + expression + p + unknownToken + p + expression + p},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(transcript(c.input), c.output);
  }
}

TEST(Parser, ExpressionShapes) {
  struct Case {
    const char *input;
    const char *tree;
    int nextToken; // where parsing stopped
  };
  // A token that is no known operator ends the expression without an error and stays current. Thus
  // "4/2" yields just 4 and stops at '/', which the prompt loop then reports on its next pass.
  const std::vector<Case> cases = {
      {"x", "x", TokenEof},
      {"2.5", "2.5", TokenEof},
      {"1-2-3", "(- (- 1 2) 3)", TokenEof},
      {"1+2*3<4", "(< (+ 1 (* 2 3)) 4)", TokenEof},
      {"a<b+c", "(< a (+ b c))", TokenEof},
      {"a<b<c", "(< (< a b) c)", TokenEof},
      {"a-b+c", "(+ (- a b) c)", TokenEof},
      {"a*b+c*d", "(+ (* a b) (* c d))", TokenEof},
      {"a+b*c*d-e", "(- (+ a (* (* b c) d)) e)", TokenEof},
      {"a<b*c+d<e", "(< (< a (+ (* b c) d)) e)", TokenEof},
      {"(a+b)*c", "(* (+ a b) c)", TokenEof},
      {"a*(b<c)-d", "(- (* a (< b c)) d)", TokenEof},
      {"f()", "(call f)", TokenEof},
      {"f(1, g(x), (y))", "(call f 1 (call g x) y)", TokenEof},
      {"f(a+b*c, d)-1", "(- (call f (+ a (* b c)) d) 1)", TokenEof},
      {"4/2", "4", '/'},
      {"1 2", "1", TokenNumber},
      {"x)", "x", ')'},
      {"a+b;", "(+ a b)", ';'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    MemorySource source(c.input);
    Lexer lexer(source);
    StringSink output;
    Parser parser(lexer, output);
    // The parse methods start from the current token, so the first one has to be loaded before any
    // of them is called.
    parser.advance();
    ExprNode *tree = parser.parseExpression();
    ASSERT_TRUE(tree) << output.text();
    EXPECT_EQ(dump(*tree), c.tree);
    EXPECT_EQ(parser.currentToken(), c.nextToken);
    // Stopping early is not a failure in itself: nothing may be printed even when input remains.
    EXPECT_EQ(output.text(), "");
  }
}

TEST(Parser, SignaturesAndDefinitions) {
  MemorySource source("def foo(x y z) x  extern sin()  extern cos(angle)  1+2");
  Lexer lexer(source);
  StringSink output;
  Parser parser(lexer, output);
  // One advance is enough for all four constructs, because each parse method leaves the first
  // token after its construct as the current one. The body "x" ends at "extern", which is no
  // operator, and parseExternal carries on from there.
  parser.advance();

  DefinitionNode *foo = parser.parseDefinition();
  ASSERT_TRUE(foo);
  EXPECT_EQ(dump(*foo->signature), "[foo x y z]");
  EXPECT_EQ(dump(*foo->body), "x");

  SignatureNode *sin = parser.parseExternal();
  ASSERT_TRUE(sin);
  EXPECT_EQ(dump(*sin), "[sin]");
  SignatureNode *cos = parser.parseExternal();
  ASSERT_TRUE(cos);
  EXPECT_EQ(dump(*cos), "[cos angle]");

  // A bare expression is wrapped in a definition with a made-up name and no parameters, so it has
  // the same tree form as a "def".
  DefinitionNode *anonymous = parser.parseTopLevel();
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(dump(*anonymous->signature), "[__anon_expr]");
  EXPECT_EQ(dump(*anonymous->body), "(+ 1 2)");
  EXPECT_EQ(parser.currentToken(), TokenEof);
  EXPECT_EQ(output.text(), "");
}

TEST(Parser, FailureStopsAtTheOffendingToken) {
  struct Case {
    const char *input;
    int offendingToken;
  };
  // The offending token must stay unconsumed, since the prompt loop drops exactly one token after
  // a failure; had the parser already passed it, the loop would swallow a good one. In "f((g(1 x"
  // the innermost call wants ',' or ')' and stops at the identifier.
  const std::vector<Case> cases = {
      {"f(1 2)", TokenNumber}, {"f(1,)", ')'}, {"(1 ;", ';'}, {"1 + )", ')'}, {"((", TokenEof},
      {"f((g(1 x", TokenIdentifier},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    MemorySource source(c.input);
    Lexer lexer(source);
    StringSink output;
    Parser parser(lexer, output);
    parser.advance();
    EXPECT_FALSE(parser.parseExpression());
    EXPECT_EQ(parser.currentToken(), c.offendingToken);
  }
}

TEST(Parser, StartsAfreshAfterAFailureInsideGroups) {
  // Whatever a failed expression left open must not leak into the next one.
  MemorySource source("f(1, (2 * g(3 ; 4 + 5) ; a - b");
  Lexer lexer(source);
  StringSink output;
  Parser parser(lexer, output);
  parser.advance();
  // Fails at the first ';' with three groups still open: the call to f, the parenthesis and the
  // call to g.
  EXPECT_FALSE(parser.parseExpression());
  EXPECT_EQ(output.text(), "Error: Expected ')' or ',' in argument list\n");
  ASSERT_EQ(parser.advance(), TokenNumber);
  ExprNode *sum = parser.parseExpression();
  ASSERT_TRUE(sum);
  EXPECT_EQ(dump(*sum), "(+ 4 5)");
  // The ')' after "4 + 5" must be left alone. If one of the groups from the failed expression were
  // still open, it would be taken as that group's closer.
  ASSERT_EQ(parser.currentToken(), ')');
  // A ')' cannot begin an expression, so this fails without moving on, and the next advance
  // reaches the second ';'.
  EXPECT_FALSE(parser.parseExpression());
  ASSERT_EQ(parser.advance(), ';');
  parser.advance();
  ExprNode *difference = parser.parseExpression();
  ASSERT_TRUE(difference);
  EXPECT_EQ(dump(*difference), "(- a b)");
}

// The grammar read the plain way: one function per rule, recursing for
// nested expressions. It is the yardstick for the stack-free parser on
// shallow inputs.
class RecursiveParser {
public:
  // Both arguments are kept as references, so the lexer and the log must outlive this object.
  RecursiveParser(Lexer &lexer, std::string &log) : lexer_(lexer), log_(log) {}

  int advance() { return token_ = lexer_.nextToken(); }

  // The prompt loop, logging each parsed tree after its confirmation when
  // `withTrees` is set.
  void run(bool withTrees) {
    log_ += "ready> ";
    advance();
    for (;;) {
      log_ += "ready> ";
      if (token_ == TokenEof)
        return;
      if (token_ == ';') {
        advance();
      } else if (token_ == TokenDef) {
        advance();
        std::string signature, body;
        // The && keeps the body from being read after a bad signature, so one failed construct
        // logs one error.
        if (parseSignature(signature) && parseExpression(body)) {
          log_ += definition;
          if (withTrees)
            log_ += signature + " " + body + "\n";
        } else {
          // Dropping the offending token is what guarantees progress: a stray ')' would otherwise
          // be reported forever. At the end of input the lexer just repeats its end token, and the
          // next pass returns.
          advance();
        }
      } else if (token_ == TokenExtern) {
        advance();
        std::string signature;
        if (parseSignature(signature)) {
          log_ += external;
          if (withTrees)
            log_ += signature + "\n";
        } else {
          advance();
        }
      } else {
        std::string body;
        if (parseExpression(body)) {
          log_ += expression;
          if (withTrees)
            log_ += "[__anon_expr] " + body + "\n";
        } else {
          advance();
        }
      }
    }
  }

private:
  // Returns false so that a rule can log and fail in a single return statement. Callers pass the
  // false upwards without logging again.
  bool error(const char *message) {
    log_ += std::string("Error: ") + message + "\n";
    return false;
  }

  int precedence() const {
    static const std::map<int, int> table = {{'<', 10}, {'+', 20}, {'-', 20}, {'*', 40}};
    auto found = table.find(token_);
    // The -1 for a non-operator lies below the lowest minimum, 0, so such a token ends
    // parseBinaryRest at every level.
    return found == table.end() ? -1 : found->second;
  }

  bool parsePrimary(std::string &out) {
    if (token_ == TokenIdentifier) {
      // The name has to be copied before advancing, because the next identifier token replaces the
      // lexer's text.
      std::string name = lexer_.identifierText();
      advance();
      if (token_ != '(') {
        out = name;
        return true;
      }
      advance();
      out = "(call " + name;
      // The empty list is recognised only here, before the first argument. After a comma an
      // expression is required, which is why "foo(1,)" fails with the unknown token message.
      if (token_ != ')') {
        for (;;) {
          std::string argument;
          if (!parseExpression(argument))
            return false;
          out += " " + argument;
          if (token_ == ')')
            break;
          if (token_ != ',')
            return error("Expected ')' or ',' in argument list");
          advance();
        }
      }
      advance();
      out += ")";
      return true;
    }
    if (token_ == TokenNumber) {
      char text[64];
      std::snprintf(text, sizeof text, "%g", lexer_.numberValue());
      out = text;
      advance();
      return true;
    }
    if (token_ == '(') {
      advance();
      // The inner expression is written straight to the result, so parentheses shape the tree but
      // leave no trace in it: "((1))" gives "1".
      if (!parseExpression(out))
        return false;
      if (token_ != ')')
        return error("expected ')'");
      advance();
      return true;
    }
    return error("unknown token when expecting an expression");
  }

  // Extends `left` with operators of at least the given precedence. For "1+2*3<4" it reads '+'
  // (20) and 2, then sees '*' (40) and recurses with minimum 21. That call builds "(* 2 3)" and
  // stops at '<' (10), which then takes the whole sum as its left side.
  bool parseBinaryRest(int minimum, std::string &left) {
    for (;;) {
      int p = precedence();
      if (p < minimum)
        return true;
      // The operator must be saved before advancing replaces the token. The cast loses nothing,
      // since only the four characters in the precedence table get this far.
      char op = static_cast<char>(token_);
      advance();
      std::string right;
      if (!parsePrimary(right))
        return false;
      // Passing p + 1 keeps operators of equal precedence out of the right operand, so "1-2-3"
      // groups as "(- (- 1 2) 3)".
      if (p < precedence() && !parseBinaryRest(p + 1, right))
        return false;
      left = std::string("(") + op + " " + left + " " + right + ")";
    }
  }

  bool parseExpression(std::string &out) { return parsePrimary(out) && parseBinaryRest(0, out); }

  bool parseSignature(std::string &out) {
    if (token_ != TokenIdentifier)
      return error("Expected function name in prototype");
    out = "[" + lexer_.identifierText();
    advance();
    if (token_ != '(')
      return error("Expected '(' in prototype");
    // The first advance steps over '(', and each later one over a parameter. Parameters are
    // separated by white space alone: in "(x, y)" the loop ends at the comma and the check below
    // reports it.
    while (advance() == TokenIdentifier)
      out += " " + lexer_.identifierText();
    if (token_ != ')')
      return error("Expected ')' in prototype");
    advance();
    out += "]";
    return true;
  }

  Lexer &lexer_;
  std::string &log_;
  int token_ = TokenEof;
};

// The same loop as the program's, over the stack-free parser, logging trees.
std::string transcriptWithTrees(const std::string &input) {
  // Repeats the steps of the prompt loop by hand, because the trees are needed as well as the
  // messages. The output must follow RecursiveParser::run(true) exactly: confirmation first, then
  // signature and body on a line of their own.
  MemorySource source(input);
  Lexer lexer(source);
  StringSink output;
  Parser parser(lexer, output);
  output.write("ready> ");
  parser.advance();
  for (;;) {
    output.write("ready> ");
    int token = parser.currentToken();
    if (token == TokenEof)
      break;
    if (token == ';') {
      parser.advance();
    } else if (token == TokenDef) {
      if (auto tree = parser.parseDefinition())
        output.write(definition + dump(*tree->signature) + " " + dump(*tree->body) + "\n");
      else
        parser.advance();
    } else if (token == TokenExtern) {
      if (auto signature = parser.parseExternal())
        output.write(external + dump(*signature) + "\n");
      else
        parser.advance();
    } else if (auto tree = parser.parseTopLevel()) {
      output.write(expression + dump(*tree->signature) + " " + dump(*tree->body) + "\n");
    } else {
      parser.advance();
    }
  }
  return output.text();
}

TEST(Parser, AgreesWithRecursiveDescentOnRandomInput) {
  // Brackets are listed twice to make nesting more likely, and '=' and the high byte are tokens no
  // rule accepts. Pieces that touch can merge, so "7" followed by "2.5" reads as 72.5.
  const std::vector<std::string> pieces = {
      "a", "b", "x1", "7", "2.5", ".", "f(", "g(", "(", "(", ")", ")", ",", "+", "-", "*", "<",
      "/", ";", "def", "extern", "\n", "#c\n", "=", "\x90",
  };
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 random(20261231);
  for (int round = 0; round < 4000; ++round) {
    std::string input;
    std::size_t length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) {
      input += pieces[random() % pieces.size()];
      if (random() % 3 == 0)
        input += ' ';
    }
    SCOPED_TRACE(input);

    std::string expectedWithTrees, expectedPlain;
    {
      // Reading uses up the source, so each parse of the same input gets a new source and lexer.
      MemorySource source(input);
      Lexer lexer(source);
      RecursiveParser reference(lexer, expectedWithTrees);
      reference.run(true);
    }
    {
      MemorySource source(input);
      Lexer lexer(source);
      RecursiveParser reference(lexer, expectedPlain);
      reference.run(false);
    }
    // Both comparisons are needed. The first checks tree shapes, but through this file's own copy
    // of the loop; the second checks the parser's real run(), which shows no trees.
    ASSERT_EQ(transcriptWithTrees(input), expectedWithTrees);
    ASSERT_EQ(transcript(input), expectedPlain);
  }
}

TEST(PromptLoop, ArbitraryBytesGiveOnlyKnownLines) {
  // Whatever the bytes, the run ends, and every line is a prompt followed by
  // a confirmation or one of the error messages.
  const std::vector<std::string> known = {
      definition, external, expression, unknownToken,
      "Error: expected ')'\n", "Error: Expected ')' or ',' in argument list\n",
      "Error: Expected function name in prototype\n", "Error: Expected '(' in prototype\n",
      "Error: Expected ')' in prototype\n",
  };
  const std::string alphabet = "ab1.(),;+-*<#\n\r def extern";
  std::mt19937 random(5);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    std::size_t length = random() % 120;
    // Three bytes in four come from the alphabet, so that some input gets past the first token;
    // the rest can be any value, NUL included.
    for (std::size_t i = 0; i < length; ++i)
      input += random() % 4 ? alphabet[random() % alphabet.size()] : static_cast<char>(random() % 256);
    std::string output = transcript(input);
    std::size_t position = 0;
    // Each pass consumes one prompt and at most one known line. An unknown line leaves `position`
    // where it is, the next comparison finds no prompt there, and the loop ends short of the
    // output's size, which the assertion below reports.
    while (output.compare(position, prompt.size(), prompt) == 0) {
      position += prompt.size();
      for (const std::string &line : known)
        if (output.compare(position, line.size(), line) == 0) {
          position += line.size();
          break;
        }
    }
    ASSERT_EQ(position, output.size()) << "input: " << input << "\noutput: " << output;
    // Even an empty input gives two prompts, and the pass that meets the end of input writes its
    // prompt before leaving, so a prompt must also come last.
    ASSERT_GE(output.size(), 2 * prompt.size());
    ASSERT_EQ(output.substr(output.size() - prompt.size()), prompt);
  }
}

// Nesting far deeper than any machine stack allows for recursion.
TEST(Parser, DeepNesting) {
  const std::size_t depth = 200000;
  const std::string p = prompt;
  struct Case {
    const char *name;
    std::string input;
    std::string output;
  };
  // Only transcripts are compared here, since dump and RecursiveParser both recurse and could not
  // follow such depths. The unclosed inputs must give a single error, not one for each of the
  // 200,000 open groups.
  const std::vector<Case> cases = {
      {"closed parentheses", repeat("(", depth) + "1" + repeat(")", depth), p + p + expression + p},
      {"unclosed parentheses", repeat("(", depth), p + p + unknownToken + p},
      {"missing closers", repeat("(", depth) + "1", p + p + "Error: expected ')'\n" + p},
      {"nested calls", repeat("f(", depth) + "x" + repeat(")", depth), p + p + expression + p},
      {"unclosed calls", repeat("f(1,", depth),
       p + p + unknownToken + p},
      {"right-leaning sums", repeat("1+(", depth) + "1" + repeat(")", depth),
       p + p + expression + p},
      {"deep definition body", "def f(x) " + repeat("g(x*(", depth) + "x" + repeat("))", depth),
       p + p + definition + p},
      {"long chain", "1" + repeat("+1", 1000000), p + p + expression + p},
      {"long mixed chain", "a" + repeat("*b-c<d+e", 200000), p + p + expression + p},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transcript(c.input), c.output);
  }
}

TEST(Parser, DeepTreeHasTheExpectedShape) {
  // A million-term sum is a left spine a million levels deep.
  const std::size_t terms = 1000000;
  std::string input = "1" + repeat("+1", terms - 1);
  MemorySource source(input);
  Lexer lexer(source);
  StringSink output;
  Parser parser(lexer, output);
  parser.advance();
  ExprNode *tree = parser.parseExpression();
  ASSERT_TRUE(tree);
  std::size_t levels = 0;
  const ExprNode *node = tree;
  // Goes down the left operands in a loop. Every right operand must be a plain number, and the
  // walk ends at the leftmost 1, so the levels counted equal the number of '+' signs, 999,999.
  while (auto *binary = nodeAs<BinaryNode>(*node)) {
    ASSERT_TRUE(nodeAs<NumberNode>(*binary->right));
    node = binary->left;
    ++levels;
  }
  EXPECT_EQ(levels, terms - 1);
}

TEST(PromptLoop, VeryLongNames) {
  const std::string name(1 << 20, 'n');
  const std::string p = prompt;
  // The name of 1,048,576 characters appears as function name, parameter, callee and argument, so
  // each place that stores or reads a name meets the long text.
  EXPECT_EQ(transcript("def " + name + "(" + name + " b) " + name + "(" + name + ", b)"),
            p + p + definition + p);
  const std::string input = "extern " + name + "(" + name + ")";
  MemorySource source(input);
  Lexer lexer(source);
  StringSink output;
  Parser parser(lexer, output);
  parser.advance();
  SignatureNode *signature = parser.parseExternal();
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->name, name);
  ASSERT_EQ(signature->parameterNames.size(), 1u);
  EXPECT_EQ(signature->parameterNames[0], name);
}

} // namespace
} // namespace tessara
