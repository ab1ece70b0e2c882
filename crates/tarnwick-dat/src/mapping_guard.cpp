// The SIGBUS handler behind guard_mapping (see mapping_guard.hpp).
#include "mapping_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace tarnwick_dat::detail {

namespace {

// Mapped archives open at once; past that, archives are read with positioned reads.
constexpr std::size_t kSlots = 256;
std::array<GuardedMapping, kSlots> g_mappings;

// The action in place before the library's, to which every SIGBUS that is not a fault in a
// registered mapping goes. Written once, before the handler is installed.
struct sigaction g_previous {};
std::uintptr_t g_page_size = 4096;

// Hands a SIGBUS that no registered mapping caused to whoever had it before the library.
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
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardedMapping& mapping : g_mappings) {
      if (!mapping.live.load(std::memory_order_acquire)) continue;
      const std::uintptr_t end = mapping.end.load(std::memory_order_relaxed);
      if (address < mapping.begin.load(std::memory_order_relaxed) || address >= end) continue;
      // Marked before the pages change, so a read that sees a zero page sees the mark after.
      mapping.torn.store(true, std::memory_order_release);
      const std::uintptr_t page = address & ~(g_page_size - 1);
      // The system call itself, not the C library's (or a sanitizer's) wrapper: this runs in a
      // signal handler.
      const long placed = ::syscall(SYS_mmap, page, end - page, PROT_READ,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (placed == static_cast<long>(page)) return;  // the load repeats and reads zeros
      break;
    }
  }
  forward(signal_number, info, context);
}

bool install() noexcept {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
  struct sigaction action {};
  action.sa_sigaction = on_guarded_bus_error;
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // The previous action is recorded before the handler can run.
  if (::sigaction(SIGBUS, nullptr, &g_previous) != 0) return false;
  return ::sigaction(SIGBUS, &action, nullptr) == 0;
}

// Whether the handler in place is the library's: someone may have put one of their own in place
// since, and then a mapped read is not safe.
bool handler_in_place() noexcept {
  static const bool installed = install();
  if (!installed) return false;
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_guarded_bus_error;
}

}  // namespace

GuardedMapping* guard_mapping(const std::uint8_t* begin, std::uint64_t size) noexcept {
  if (!handler_in_place()) return nullptr;
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t end = (first + size + g_page_size - 1) & ~(g_page_size - 1);
  for (GuardedMapping& mapping : g_mappings) {
    bool free = false;
    if (!mapping.claimed.compare_exchange_strong(free, true, std::memory_order_acquire)) continue;
    mapping.torn.store(false, std::memory_order_relaxed);
    mapping.begin.store(first, std::memory_order_relaxed);
    mapping.end.store(end, std::memory_order_relaxed);
    mapping.live.store(true, std::memory_order_release);
    return &mapping;
  }
  return nullptr;
}

void unguard_mapping(GuardedMapping* mapping) noexcept {
  if (mapping == nullptr) return;
  mapping->live.store(false, std::memory_order_release);
  mapping->claimed.store(false, std::memory_order_release);
}

}  // namespace tarnwick_dat::detail
