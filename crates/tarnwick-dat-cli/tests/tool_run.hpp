// Running the built tarnwick-dat in the tool's end-to-end tests: standard input from /dev/null,
// both output streams captured, TARNWICK_PORTAL_DAT set or unset as the test says.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarnwick_dat::fe::testing {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  // TARNWICK_PORTAL_DAT for the child; unset when absent.
  std::optional<std::string> portal_env;
  // Where standard output goes instead of a capture file.
  std::optional<std::string> stdout_path;
  // An open descriptor to use as standard output instead (a pipe).
  int stdout_fd = -1;
  // The child's working directory.
  std::optional<std::filesystem::path> cwd;
};

inline std::vector<std::string> child_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 20) != "TARNWICK_PORTAL_DAT=") env.push_back(*e);
  if (options.portal_env) env.push_back("TARNWICK_PORTAL_DAT=" + *options.portal_env);
  return env;
}

inline std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts the tool with `args`, stdin from /dev/null, standard error to `err_path`.
inline pid_t spawn_tool(const std::vector<std::string>& args, const RunOptions& options,
                        const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> env_strings = child_environment(options);
  std::vector<std::string> argv_strings = {TARNWICK_DAT_TOOL};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  auto envp = pointers(env_strings);
  auto argv = pointers(argv_strings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, TARNWICK_DAT_TOOL, &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or 128 + the signal that ended the process.
inline int wait_status(pid_t pid) {
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

inline std::filesystem::path capture_base() {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("tarnwick-cli-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// Runs the tool with `args`, capturing both output streams.
inline ToolRun run_tool(const std::vector<std::string>& args, const RunOptions& options = {}) {
  const auto capture = capture_base();
  const std::string out_path = options.stdout_path.value_or(capture.string() + ".out");
  const std::string err_path = capture.string() + ".err";
  ToolRun run;
  const pid_t pid = spawn_tool(args, options, out_path, err_path);
  if (pid > 0) run.status = wait_status(pid);
  if (!options.stdout_path && options.stdout_fd < 0) {
    run.out = read_text(out_path);
    std::filesystem::remove(out_path);
  }
  run.err = read_text(err_path);
  std::filesystem::remove(err_path);
  return run;
}

}  // namespace tarnwick_dat::fe::testing
