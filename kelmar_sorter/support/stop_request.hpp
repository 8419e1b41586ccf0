// The operator's request to end a long-running mode: SIGINT or SIGTERM on POSIX; Ctrl+C,
// Ctrl+Break, closing the console window, logging off or shutting down on Windows.
#pragma once

namespace kelmar_sorter {

// From now on stop requests wait for `wait_for_stop_request` instead of ending the process. On
// POSIX the signals are blocked in the calling thread and in every thread it starts afterwards, so
// call this before any thread starts; on Windows a console control handler takes them.
void hold_stop_requests();
// Their default action again, for the calling thread (the window's thread, which quits on them
// by itself).
void release_stop_requests();
// A window started on the same working folder asks the program holding it to show its window
// (SIGUSR2 on POSIX). A program without a window calls this with `hold_stop_requests`, so that the
// request does not end it.
void hold_show_window_requests();
// Returns once a stop request came (after `hold_stop_requests`).
void wait_for_stop_request();

}  // namespace kelmar_sorter
