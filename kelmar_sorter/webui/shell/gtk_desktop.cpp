/*
 * Runs file choosers on the GTK main loop for callers on other threads, and opens files with their
 * default program. A chooser request is posted to the loop together with a shared promise; the
 * calling thread blocks on the future until the dialog's response handler fulfils it. The promise
 * travels as data attached to the dialog, so it lives as long as the dialog does. The window
 * pointer is read inside the posted work, on the loop's thread.
 */
#include "kelmar_sorter/webui/shell/gtk_desktop.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>

namespace kelmar_sorter {

namespace fs = std::filesystem;

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // One run per post: removing the source also makes GLib call delete_posted, which frees the
  // function.
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

// Takes ownership of the error and frees it, so the caller must not use it afterwards.
std::string take_error(GError* error) {
  std::string text = error ? error->message : "未知错误";
  if (error) g_error_free(error);
  return text;
}

void add_filters(GtkFileChooser* chooser, const ChooserRequest& request) {
  for (const auto& [label, patterns] : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, (label + " (" + patterns + ")").c_str());
    // One filter may hold several patterns; a file that matches one of them is shown.
    for (const std::string& pattern : gtk_filter_patterns(patterns))
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

void prepare(GtkFileChooser* chooser, const ChooserRequest& request) {
  // Multiple selection applies to files; a folder request yields a single folder even if it asks
  // for several.
  gtk_file_chooser_set_select_multiple(chooser, request.kind == ChooserRequest::Kind::file && request.multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  add_filters(chooser, request);
  // Without a start folder GTK opens on "Recent", where a typed folder cannot be chosen.
  const std::string start = request.start_folder.empty() ? g_get_home_dir() : request.start_folder.string();
  gtk_file_chooser_set_current_folder(chooser, start.c_str());
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  // The list and each name in it belong to the caller, so the names are freed as they are copied
  // and the list itself afterwards.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) {
    paths.emplace_back(static_cast<char*>(item->data));
    g_free(item->data);
  }
  g_slist_free(names);
  return paths;
}

std::string default_title(const ChooserRequest& request) {
  if (!request.title.empty()) return request.title;
  return request.kind == ChooserRequest::Kind::folder ? "选择文件夹" : "选择文件";
}

using Answer = std::shared_ptr<std::promise<std::vector<std::string>>>;

// Any answer other than "accept" (cancel, Escape, closing the dialog) is no selection.
void open_window_chooser(GtkWindow* parent, const ChooserRequest& request, Answer answer) {
  const auto action = request.kind == ChooserRequest::Kind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
  // Unlike a widget, a native chooser is not kept alive by GTK or its parent; the reference made
  // here is the one the response handler drops.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(default_title(request).c_str(), parent, action, "选择(_S)", "取消(_C)");
  prepare(GTK_FILE_CHOOSER(chooser), request);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The chooser is owned here, not by the window, until its answer arrives.
  g_object_set_data_full(G_OBJECT(chooser), "answer", new Answer(std::move(answer)),
                         [](gpointer data) { delete static_cast<Answer*>(data); });
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer) {
                     // The promise must be fulfilled before the chooser is released, because
                     // releasing it deletes the attached answer.
                     auto* answer = static_cast<Answer*>(g_object_get_data(G_OBJECT(dialog), "answer"));
                     (*answer)->set_value(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog))
                                                                          : std::vector<std::string>{});
                     g_object_unref(dialog);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// The fallback: the plain dialog, owned by a hidden keep-above window that goes with it.
void open_fallback_chooser(const ChooserRequest& request, Answer answer) {
  // This window is never shown; it serves as the dialog's parent and has to be destroyed by hand.
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_keep_above(GTK_WINDOW(owner), TRUE);
  const auto action = request.kind == ChooserRequest::Kind::folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(default_title(request).c_str(), GTK_WINDOW(owner), action, "取消(_C)",
                                                  GTK_RESPONSE_CANCEL, "选择(_S)", GTK_RESPONSE_ACCEPT, nullptr);
  prepare(GTK_FILE_CHOOSER(dialog), request);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_object_set_data_full(G_OBJECT(dialog), "answer", new Answer(std::move(answer)),
                         [](gpointer data) { delete static_cast<Answer*>(data); });
  g_object_set_data(G_OBJECT(dialog), "owner", owner);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer) {
                     auto* answer = static_cast<Answer*>(g_object_get_data(G_OBJECT(dialog), "answer"));
                     (*answer)->set_value(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog))
                                                                          : std::vector<std::string>{});
                     // Read before the dialog is destroyed, since the attached data goes with it.
                     auto* owner = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(dialog), "owner"));
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     gtk_widget_destroy(owner);
                   }),
                   nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Asks the file system first. If that gives no type, a directory gets its fixed type and other
// paths are judged by name alone, as no file content is passed to the guess.
std::string content_type_of(const fs::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GFileInfo* info =
      g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  g_object_unref(file);
  std::string type;
  if (info) {
    if (const char* found = g_file_info_get_content_type(info)) type = found;
    g_object_unref(info);
  }
  if (type.empty()) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return "inode/directory";
    gchar* guessed = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
    type = guessed ? guessed : "";
    g_free(guessed);
  }
  return type;
}

}  // namespace

// May be called from any thread. The default priority places the work ahead of ordinary idle work,
// so redrawing does not hold it back.
void post_to_main_loop(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

// Turns a Windows-style list into GTK patterns that ignore the case of ASCII letters: "*.jpg;*.*"
// gives "*.[jJ][pP][gG]" and "*".
std::vector<std::string> gtk_filter_patterns(const std::string& patterns) {
  std::vector<std::string> result;
  std::string current;
  auto flush = [&] {
    // As a GTK pattern "*.*" would demand a dot and hide names like "README", so it becomes "*".
    if (current == "*.*" || current == "*") {
      result.emplace_back("*");
    } else if (!current.empty()) {
      std::string both;
      for (const char c : current) {
        // isalpha is undefined for negative values, which the bytes of non-ASCII text can be where
        // char is signed.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) {
          both += '[';
          both += static_cast<char>(std::tolower(byte));
          both += static_cast<char>(std::toupper(byte));
          both += ']';
        } else {
          both += c;
        }
      }
      result.push_back(both);
    }
    current.clear();
  };
  for (const char c : patterns) {
    // In "*.jpg; *.png" the semicolon and the space both end a piece; the empty one between them
    // is dropped by flush.
    if (c == ';' || c == ' ') {
      flush();
    } else {
      current += c;
    }
  }
  // The last piece has no separator after it.
  flush();
  return result;
}

void open_with_default_handler(const fs::path& path) {
  const std::string type = content_type_of(path);
  GAppInfo* app = g_app_info_get_default_for_type(type.c_str(), FALSE);
  if (!app) throw std::runtime_error("没有可以打开它的默认程序（" + type + "）：" + path.string());
  GFile* file = g_file_new_for_path(path.c_str());
  // A one-element list on the stack; it needs no freeing, and the launch call does not take it
  // over.
  GList files{file, nullptr, nullptr};
  GError* error = nullptr;
  const bool launched = g_app_info_launch(app, &files, nullptr, &error);
  g_object_unref(file);
  // Copied while the application object still exists, because the error message uses the name
  // after the object is released.
  const std::string name = g_app_info_get_name(app);
  g_object_unref(app);
  if (!launched) throw std::runtime_error("无法用 " + name + " 打开 " + path.string() + "：" + take_error(error));
}

// Must be constructed on the thread that runs the main loop; wait_for_chooser uses the recorded id
// to refuse calls from it.
GtkDesktop::GtkDesktop() : main_thread_(std::this_thread::get_id()) {}

void GtkDesktop::set_window(GtkWindow* window) {
  // Null means no window: later window choosers then fail with an exception, while the fallback
  // chooser still works.
  window_ = window;
  window_ready_ = window != nullptr;
}

std::vector<std::string> GtkDesktop::wait_for_chooser(const ChooserRequest& request, bool fallback) {
  // The answer comes from the main loop, so waiting on it there would never end.
  if (std::this_thread::get_id() == main_thread_) throw std::runtime_error("窗口线程不能等待文件选择");
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
  std::future<std::vector<std::string>> chosen = answer->get_future();
  post_to_main_loop([this, request, answer, fallback] {
    if (fallback) {
      open_fallback_chooser(request, answer);
    } else if (window_) {
      open_window_chooser(window_, request, answer);
    } else {
      // The exception crosses to the waiting thread and is thrown there by get().
      answer->set_exception(std::make_exception_ptr(std::runtime_error("窗口尚未准备好")));
    }
  });
  // Blocks until the operator answers, with no time limit; an empty list means nothing was
  // selected.
  return chosen.get();
}

std::vector<std::string> GtkDesktop::window_choose(const ChooserRequest& request) {
  return wait_for_chooser(request, false);
}

std::vector<std::string> GtkDesktop::fallback_choose(const ChooserRequest& request) {
  return wait_for_chooser(request, true);
}

// The updater ends the process from its operation thread while the window loop still runs; the
// loop's objects are left alone rather than torn down under it.
void GtkDesktop::exit_process(int code) {
  // _Exit does not flush the C streams and runs no exit handlers or static destructors, so
  // buffered output is written out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kelmar_sorter
