// larkspire: start-up of what exists so far.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "main/process_state.h"
#include "memory/embedding_engine.h"

using namespace larkspire;

int main() {
  install_llama_log_filter();
  if (!init_embedding_engine()) report_startup_error();

  std::fputs("\n=== larkspire v3.0.101 ===\nEpisodic, emotional memory for chat models\n", stdout);
  std::fflush(stdout);
  STARTUP_COMPLETE.store(true);
  if (STARTUP_ERRORS.load() != 0) {
    std::fputs("Status: Startup FAILED.\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  std::fputs("Status: Started successfully.\n\n", stdout);
  std::fflush(stdout);

  // No listener yet: wait for an interrupt or a termination request.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  return 0;
}
