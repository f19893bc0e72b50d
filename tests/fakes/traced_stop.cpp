// Asks to be traced by its parent and stops: its parent's wait for an exit
// sees a traced stop instead, which is no exit.
#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/ptrace.h>
#endif

int main() {
#if defined(__linux__)
  ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
#endif
  raise(SIGSTOP);
  return 7;
}
