// Outside tools for tests: run a shell command and read what it prints.
#ifndef ORV_TESTS_SUPPORT_RUN_COMMAND_H_
#define ORV_TESTS_SUPPORT_RUN_COMMAND_H_

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orv::test {

// Runs `command` through the shell and answers what it wrote to standard
// output and standard error; `status` (may be null) gets pclose's status, -1
// when the command could not be run.
inline std::string RunCommand(const std::string& command, int* status = nullptr) {
  std::string out;
  int rc = -1;
  if (std::FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    rc = pclose(pipe);
  }
  if (status != nullptr) *status = rc;
  return out;
}

// The text without its trailing line feeds and spaces.
inline std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// True when `name` is a command on the PATH.
inline bool HaveTool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace orv::test

#endif  // ORV_TESTS_SUPPORT_RUN_COMMAND_H_
