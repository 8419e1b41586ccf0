// The desktop window: a GTK 3 window holding the page in a WebKitGTK view, the page's script
// bridge, the tray, and the close / hide / quit rules. Everything here runs on the GTK main loop
// except the page calls, which run on a few call threads so that a slow operation or an open
// chooser never freezes the window; their answers come back through the main loop.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include "kelmar_sorter/webui/shell/gtk_desktop.hpp"
#include "kelmar_sorter/webui/shell/shell_module.hpp"
#include "kelmar_sorter/webui/shell/tray.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr std::size_t CALL_THREADS = 4;
inline constexpr const char* HANDLER_NAME = "kelmar";

// The page's one function: kelmarBridge.call(name, args) → promise of the response record. The
// arguments travel as JSON text so the program parses them exactly as every other transport does.
inline constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.kelmar;
  const call = (name, args) => handler
    .postMessage({ name: String(name), args: JSON.stringify(args === undefined ? [] : args) })
    .then((text) => JSON.parse(text));
  Object.defineProperty(window, 'kelmarBridge', { value: Object.freeze({ call }), enumerable: true });
})();)JS";

// Text selection only where the operator types.
inline constexpr const char* SELECTION_STYLE = R"CSS(
* { -webkit-user-select: none; user-select: none; -webkit-user-drag: none; }
input, textarea, [contenteditable], [contenteditable] * { -webkit-user-select: text; user-select: text; }
)CSS";

// Start-up milestones for the benchmark (KELMAR_SHELL_TRACE): wall-clock milliseconds, an event
// name and a detail, one line each. Main thread only.
class Trace {
 public:
  explicit Trace(const std::filesystem::path& file) {
    if (!file.empty()) out_.open(file, std::ios::app);
  }
  bool enabled() const { return out_.is_open(); }
  void event(const std::string& name, const std::string& detail = "") {
    if (!out_.is_open()) return;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    out_ << now.count() << ' ' << name << (detail.empty() ? "" : " ") << detail << std::endl;
  }

 private:
  std::ofstream out_;
};

// A fixed set of threads that run page calls in arrival order. The threads are never joined: the
// process ends without unwinding (see launch.cpp), and a call may be waiting in a chooser.
class CallThreads {
 public:
  explicit CallThreads(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) std::thread([this] { run(); }).detach();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// One page call waiting for its answer. Owns a reference to the reply and to the page's script
// context; not copyable, so the references are released exactly once.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread. The body goes as a string and the page parses it: much faster than building the
  // value here for large state records.
  void answer(const ShellCallResult& result) {
    if (!result.answered) {
      webkit_script_message_reply_return_error_message(reply_, result.failure.c_str());
      return;
    }
    JSCValue* value = jsc_value_new_string(context_, result.body.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

std::string property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (value && jsc_value_is_string(value)) {
    gchar* raw = jsc_value_to_string(value);
    text = raw;
    g_free(raw);
  }
  if (value) g_object_unref(value);
  return text;
}

class Shell {
 public:
  Shell(ShellHost& host, const ShellSettings& settings)
      : host_(host), settings_(settings), trace_(settings.trace_file), calls_(CALL_THREADS) {}

  int run() {
    desktop_ = std::make_shared<GtkDesktop>();
    try {
      host_.create_bridge(desktop_);
    } catch (const std::exception& error) {
      std::cerr << "kelmar-sorter: " << error.what() << "\n";
      return 1;
    }
    create_window();
    tray_ = Tray::start(
        settings_.icon_candidates,
        {[this] { show_window(); }, [this] { in_background("trigger_background_precache"); }, [this] { quit(); }});
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<Shell*>(self)->on_closing();
                     }),
                     this);
    g_signal_connect(window_, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<Shell*>(self)->on_closed(); }), this);
    in_background("start_background_precache_service");
    // A second start on the same working folder asks this one to show its window. Not SIGUSR1:
    // the web engine's JavaScript heap suspends its threads with that one, and taking it here
    // stalls every script message once a collection runs.
    g_unix_signal_add(
        SIGUSR2,
        +[](gpointer self) -> gboolean {
          static_cast<Shell*>(self)->show_window();
          return G_SOURCE_CONTINUE;
        },
        this);
    // Ending the session (SIGTERM) or Ctrl-C quits like the tray's "退出软件", so the tray icon and
    // its files go too.
    for (const int signal_number : {SIGTERM, SIGINT}) {
      g_unix_signal_add(
          signal_number,
          +[](gpointer self) -> gboolean {
            static_cast<Shell*>(self)->quit();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    if (trace_.enabled()) watch_main_loop();

    gtk_widget_show_all(GTK_WIDGET(window_));
    trace_.event("window_shown");
    gchar* uri = g_filename_to_uri(settings_.page.c_str(), nullptr, nullptr);
    webkit_web_view_load_uri(view_, uri);
    g_free(uri);
    gtk_main();
    trace_.event("loop_ended", std::to_string(longest_stall_ms_));
    return 0;
  }

 private:
  void create_window() {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Kelmar");
    gtk_window_set_default_size(window_, 1360, 860);
    GdkGeometry minimum{};
    minimum.min_width = 1040;
    minimum.min_height = 680;
    gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #f3f6f4; }", -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitWebContext* context = webkit_web_context_new();
    // The sandbox must be on before the first web process starts. Inside it the web process sees
    // only a few system folders, so the page's own folder is shared with it, read-only.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_add_path_to_sandbox(context, settings_.page.parent_path().c_str(), TRUE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, HANDLER_NAME, nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kelmar",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->on_page_call(message, reply);
                       return TRUE;
                     }),
                     this);
    WebKitUserScript* script = webkit_user_script_new(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(SELECTION_STYLE, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, style);
    webkit_user_style_sheet_unref(style);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context", context, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitSettings* web = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(web, FALSE);
    // The page's scripts are ES modules beside it; without this WebKit refuses to load modules
    // from file: addresses (no origin to check them against).
    webkit_settings_set_allow_file_access_from_file_urls(web, TRUE);
    // Hidden in the tray the page keeps polling the state at its normal pace.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (g_strcmp0(webkit_feature_get_identifier(feature), "HiddenPageDOMTimerThrottling") == 0) {
        webkit_settings_set_feature_enabled(web, feature, FALSE);
      }
    }
    webkit_feature_list_unref(features);
    GdkRGBA background{0xf3 / 255.0, 0xf6 / 255.0, 0xf4 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    g_signal_connect(view_, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       static_cast<Shell*>(self)->trace_.event("load_finished");
                       static_cast<Shell*>(self)->longest_stall_ms_ = 0;
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
                       static_cast<Shell*>(self)->log_in_background("网页进程意外结束，正在重新加载页面", "warning");
                       webkit_web_view_reload(view);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    desktop_->set_window(window_);
  }

  void on_page_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    if (!jsc_value_is_object(message)) {
      pending->answer({false, "", "无效的调用"});
      return;
    }
    std::string name = property_text(message, "name");
    std::string arguments = property_text(message, "args");
    if (!first_call_traced_) {
      first_call_traced_ = true;
      trace_.event("first_call", name);
    }
    calls_.post([this, pending, name = std::move(name), arguments = std::move(arguments)] {
      ShellCallResult result;
      try {
        result = host_.call(name, arguments);
      } catch (const std::exception& error) {
        result = {false, "", error.what()};
      }
      post_to_main_loop([pending, result = std::move(result)] { pending->answer(result); });
    });
  }

  // Bridge work from the main loop goes to a call thread: the bridge's lock may be held by a long
  // direct operation, and the window must not wait for it.
  void in_background(const std::string& operation) {
    calls_.post([this, operation] { host_.call(operation, "[]"); });
  }
  void log_in_background(const std::string& message, const std::string& level) {
    calls_.post([this, message, level] { host_.log(message, level); });
  }

  gboolean on_closing() {
    if (exit_requested_ || !tray_ || !tray_->connected()) {
      stop_background_service();
      return FALSE;
    }
    gtk_widget_hide(GTK_WIDGET(window_));
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) {
      log_in_background("隐藏到托盘失败：窗口仍然可见", "warning");
      stop_background_service();
      return FALSE;
    }
    log_in_background("主窗口已隐藏到托盘，后台款式图缓存继续运行", "info");
    return TRUE;
  }

  void on_closed() {
    stop_background_service();
    if (tray_) tray_->stop();
    desktop_->set_window(nullptr);
    gtk_main_quit();
  }

  void show_window() {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  }

  void quit() {
    exit_requested_ = true;
    stop_background_service();
    if (tray_) tray_->stop();
    gtk_widget_destroy(GTK_WIDGET(window_));
  }

  // Once, when the window goes for good. Waits a moment for the service to take the stop (the
  // process ends right after the loop), but never long: the bridge may be busy.
  void stop_background_service() {
    if (service_stopped_) return;
    service_stopped_ = true;
    auto stopped = std::make_shared<std::promise<void>>();
    calls_.post([this, stopped] {
      host_.call("stop_background_precache_service", "[]");
      stopped->set_value();
    });
    stopped->get_future().wait_for(std::chrono::seconds(1));
  }

  // With a trace: the longest gap between two ticks of a 5 ms timer since the page loaded.
  void watch_main_loop() {
    g_timeout_add(
        5,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Shell*>(data);
          const auto now = std::chrono::steady_clock::now();
          if (self->last_tick_.time_since_epoch().count() != 0) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - self->last_tick_).count();
            if (gap > self->longest_stall_ms_) self->longest_stall_ms_ = gap;
          }
          self->last_tick_ = now;
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  ShellHost& host_;
  const ShellSettings& settings_;
  Trace trace_;
  CallThreads calls_;
  std::shared_ptr<GtkDesktop> desktop_;
  std::unique_ptr<Tray> tray_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool exit_requested_ = false;
  bool service_stopped_ = false;
  bool first_call_traced_ = false;
  std::chrono::steady_clock::time_point last_tick_{};
  long long longest_stall_ms_ = 0;
};

}  // namespace

}  // namespace kelmar_sorter

extern "C" int kelmar_shell_main(kelmar_sorter::ShellHost& host, const kelmar_sorter::ShellSettings& settings) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "kelmar-sorter: 无法连接桌面会话（" << (g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "")
              << "）；可以用 kelmar-sorter --serve 在浏览器中运行同一个助手\n";
    return 2;
  }
  // Lives until the process ends: the call threads refer to it.
  auto* shell = new kelmar_sorter::Shell(host, settings);
  return shell->run();
}
