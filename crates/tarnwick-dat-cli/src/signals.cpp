#include "signals.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <tarnwick_dat/fe/json.hpp>
#include <tarnwick_dat/fe/output.hpp>
#include <tarnwick_dat/fe/status.hpp>

namespace tarnwick_dat::cli {

#ifdef _WIN32

namespace {

// Ctrl-C, Ctrl-Break and closing the console: the file in progress is removed, then Windows' own
// handling ends the process as it ends any console program. (Runs on a thread of its own.) A
// mapped archive cannot be cut shorter on Windows, so there is no fault to catch.
BOOL WINAPI on_console_event(DWORD) {
  fe::discard_pending_output();
  return FALSE;
}

}  // namespace

void install_signal_handlers(bool) { SetConsoleCtrlHandler(on_console_event, TRUE); }

#else

namespace {

// The text the SIGBUS handler writes, prepared before anything is read.
char g_changed_text[512];
std::size_t g_changed_length = 0;

extern "C" void on_bus_error(int) {
  fe::discard_pending_output();
  if (g_changed_length > 0) {
    const ssize_t ignored = ::write(STDERR_FILENO, g_changed_text, g_changed_length);
    (void)ignored;
  }
  ::_exit(fe::kArchiveChanged);
}

extern "C" void on_termination(int signal_number) {
  fe::discard_pending_output();
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void install_signal_handlers(bool json) {
  std::string text;
  if (json) {
    text = fe::Json{{"schema_version", fe::kSchemaVersion},
                    {"error",
                     {{"status", fe::kArchiveChanged}, {"message", fe::kArchiveChangedMessage}}}}
               .dump() +
           "\n";
  } else {
    text = fmt::format(
        "tarnwick-dat: {} (it shrank under the memory mapping; output files "
        "in progress were removed)\n",
        fe::kArchiveChangedMessage);
  }
  g_changed_length = std::min(text.size(), sizeof g_changed_text);
  std::memcpy(g_changed_text, text.data(), g_changed_length);

  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_bus_error;
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGBUS, &action, nullptr);
  action.sa_handler = on_termination;
  // SIGPIPE (`extract -v | head`) still ends the tool quietly, as it does other tools.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    ::sigaction(signal_number, &action, nullptr);
  ::signal(SIGXFSZ, SIG_IGN);
}

#endif

}  // namespace tarnwick_dat::cli
