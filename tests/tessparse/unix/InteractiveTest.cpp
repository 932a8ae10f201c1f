// tessparse driven the way a person or a script drives it: one line at a
// time, waiting for the answer before typing the next. The program buffers
// its output, so this checks that everything it wrote, the prompt above
// all, is out before it waits for more input.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class Session {
public:
  Session() {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(input[0], 0);
      dup2(output[1], 2);
      close(input[0]);
      close(input[1]);
      close(output[0]);
      close(output[1]);
      execl(TESSPARSE_PROGRAM, TESSPARSE_PROGRAM, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(input[0]);
    close(output[1]);
    toProgram_ = input[1];
    fromProgram_ = output[0];
  }
  ~Session() {
    if (toProgram_ >= 0)
      close(toProgram_);
    if (fromProgram_ >= 0)
      close(fromProgram_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  void type(const std::string &line) {
    if (!line.empty()) {
      ASSERT_EQ(write(toProgram_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
  }

  // Everything the program writes until `expected` has arrived, or until it
  // has stayed silent for a long while (then the test fails on the text).
  std::string readUntil(const std::string &expected) {
    while (received_.find(expected) == std::string::npos) {
      pollfd ready{fromProgram_, POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0)
        break;
      char buffer[4096];
      ssize_t count = read(fromProgram_, buffer, sizeof buffer);
      if (count <= 0)
        break;
      received_.append(buffer, static_cast<std::size_t>(count));
    }
    std::string text = received_;
    received_.clear();
    return text;
  }

  // Ends the input and returns the rest of the output and the exit status.
  int finish(std::string &rest) {
    close(toProgram_);
    toProgram_ = -1;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fromProgram_, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR))
      if (count > 0)
        received_.append(buffer, static_cast<std::size_t>(count));
    rest = received_;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  pid_t pid_ = -1;
  int toProgram_ = -1;
  int fromProgram_ = -1;
  std::string received_;
};

TEST(Interactive, EachAnswerArrivesBeforeTheNextLineIsTyped) {
  Session session;
  ASSERT_TRUE(session.started());
  // What the program has written when it waits for the next line. A
  // construct is reported once the token after it has been read, so some
  // answers come with the next line.
  struct Step {
    const char *line;
    const char *answer;
  };
  const Step steps[] = {
      {"", "ready> "},
      {"4+5;\n", "ready> Parsed a top-level expr\nready> "},
      {"def f(x y) x*y\n", "ready> "},
      {"extern g()\n", "Parsed a function definition.\nready> "},
      {"(1 2\n", "Parsed an extern\nready> Error: expected ')'\n"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.line);
    session.type(step.line);
    EXPECT_EQ(session.readUntil(step.answer), step.answer);
  }
  std::string rest;
  EXPECT_EQ(session.finish(rest), 0);
  EXPECT_EQ(rest, "ready> ");
}

} // namespace
