// The SIGBUS handler behind `guarded` (see mapping_guard.hpp).
#include "mapping_guard.hpp"

#include <signal.h>

namespace tarnwick_dat::detail {

constinit thread_local GuardFrame* t_guard_frame = nullptr;

namespace {

// The action in place before the library's, to which every SIGBUS that is not a guarded read's
// goes. Written once, before the handler is installed.
struct sigaction g_previous {};

// Hands a SIGBUS that no guarded read caused to whoever had it before the library.
void forward(int signal_number, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signal_number, info, context);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;  // kill(), raise(): not a fault
  if (g_previous.sa_handler == SIG_IGN && sent) return;
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal_number);
    return;
  }
  // The default action (a fault cannot be ignored): restore it and let it happen. A fault
  // repeats as soon as the handler returns; a sent signal is sent again (not blocked here, as
  // the handler runs with SA_NODEFER).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  if (sent) ::raise(signal_number);
}

void on_guarded_bus_error(int signal_number, siginfo_t* info, void* context) {
  // Only a fault of this thread's own load has an address in one of its armed ranges.
  if (info != nullptr && info->si_code > 0) {
    const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
    for (GuardFrame* frame = t_guard_frame; frame != nullptr; frame = frame->outer) {
      if (address >= frame->begin && address < frame->end) siglongjmp(frame->jump, 1);
    }
  }
  forward(signal_number, info, context);
}

bool install() noexcept {
  struct sigaction action {};
  action.sa_sigaction = on_guarded_bus_error;
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // The previous action is recorded before the handler can run.
  if (::sigaction(SIGBUS, nullptr, &g_previous) != 0) return false;
  return ::sigaction(SIGBUS, &action, nullptr) == 0;
}

}  // namespace

bool mapping_guard_ready() noexcept {
  static const bool installed = install();
  if (!installed) return false;
  // Someone may have put a handler of their own in place since; then mapped reads are not safe.
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_guarded_bus_error;
}

}  // namespace tarnwick_dat::detail
