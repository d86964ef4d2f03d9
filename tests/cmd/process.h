// Runs a built program as a child process with a given environment and
// collects its exit status, standard output and standard error.
#ifndef QUILLON_TESTS_CMD_PROCESS_H_
#define QUILLON_TESTS_CMD_PROCESS_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cmd_testing {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `argv[0]` is the program's path; `env` is the whole environment, except
// that OpenSSL's configuration (OPENSSL_CONF, OPENSSL_MODULES) is passed on
// from ours unless `env` names it: the FIPS test pass runs the programs on
// the FIPS provider too. Output is collected in files under `dir`. A failed
// spawn gives status -1.
inline Outcome RunProcess(std::vector<std::string> argv_s, std::vector<std::string> env_s,
                          const std::filesystem::path& dir) {
  for (const char* name : {"OPENSSL_CONF", "OPENSSL_MODULES"}) {
    const std::string prefix = std::string(name) + "=";
    bool named = false;
    for (const auto& e : env_s) named = named || e.starts_with(prefix);
    if (const char* value = std::getenv(name); value != nullptr && !named) {
      env_s.push_back(prefix + value);
    }
  }
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out_path = (dir / "stdout").string();
  const std::string err_path = (dir / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (rc != 0) return outcome;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  outcome.out = ReadFile(out_path);
  outcome.err = ReadFile(err_path);
  return outcome;
}

}  // namespace cmd_testing

#endif  // QUILLON_TESTS_CMD_PROCESS_H_
