// The desktop services of the window (GTK 3): the window's choosers (GtkFileChooserNative, which
// is the desktop portal's dialog where one runs), the fallback chooser (the plain in-process
// GtkFileChooserDialog, owned by a hidden keep-above window), "open" through GIO's default
// handler for the path's content type, and ending the process. The bridge calls these from its
// call threads: each chooser is shown on the GTK main loop while the calling thread waits for the
// answer, so a chooser never blocks the window.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "kelmar_sorter/webui/bridge/desktop.hpp"

namespace kelmar_sorter {

// Runs `work` on the GTK main loop; deferred even when called on the main thread.
void post_to_main_loop(std::function<void()> work);

// Hands the path to the default application of its content type (folders: inode/directory).
// Throws with a readable message when no application is registered or launching fails. Any thread.
void open_with_default_handler(const std::filesystem::path& path);

// GTK patterns of one filter text ("*.xlsx;*.xlsm" or "*.ini *.env"): "*.*" means every file,
// letters match either case.
std::vector<std::string> gtk_filter_patterns(const std::string& patterns);

class GtkDesktop : public DesktopServices {
 public:
  GtkDesktop();
  // Main thread; the window stays the choosers' parent while hidden.
  void set_window(GtkWindow* window);

  bool window_exists() const override { return window_ready_.load(); }
  std::vector<std::string> window_choose(const ChooserRequest& request) override;
  std::vector<std::string> fallback_choose(const ChooserRequest& request) override;
  void open_path(const std::filesystem::path& path) override { open_with_default_handler(path); }
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  void exit_process(int code) override;

 private:
  std::vector<std::string> wait_for_chooser(const ChooserRequest& request, bool fallback);

  std::thread::id main_thread_;
  GtkWindow* window_ = nullptr;  // main thread only
  std::atomic<bool> window_ready_{false};
};

}  // namespace kelmar_sorter
