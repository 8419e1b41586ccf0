/*
 * Blocks SIGINT and SIGTERM in the calling thread so that they stay pending until sigwait takes
 * one synchronously; the hold must come before the wait, and threads created after the hold
 * inherit the blocked mask.
 */
#include <pthread.h>
#include <signal.h>

#include "kelmar_sorter/support/stop_request.hpp"

namespace kelmar_sorter {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_requests() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_requests() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void hold_show_window_requests() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop_request() {
  const sigset_t set = stop_signals();
  int received = 0;
  sigwait(&set, &received);
}

}  // namespace kelmar_sorter
