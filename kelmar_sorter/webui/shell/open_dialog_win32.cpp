/*
 * Shows the system's open dialog on a short-lived thread and returns the chosen paths as UTF-8
 * text. show_open_dialog starts the thread, enters COM and creates the owner window; run_dialog
 * then sets options, filters and start folder before Show and reads the results after it. A failed
 * step that goes through check becomes a RuntimeError, which is carried out of the thread and
 * rethrown to the caller.
 */
#include <windows.h>
// After windows.h.
#include <shobjidl.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "kelmar_sorter/webui/shell/open_dialog.hpp"

namespace kelmar_sorter {
namespace {

// Releases its COM reference at scope end, also when check throws. Call out() only while value is
// null: a pointer already held would be overwritten without a Release.
template <typename T>
struct ComPointer {
  T* value = nullptr;
  ~ComPointer() {
    if (value) value->Release();
  }
  T** out() { return &value; }
  T* operator->() const { return value; }
};

void check(HRESULT result, const char* step) {
  if (FAILED(result)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    throw RuntimeError(std::string("无法打开系统文件选择窗口（") + step + "：" + code + "）");
  }
}

std::string item_path(IShellItem* item) {
  wchar_t* name = nullptr;
  check(item->GetDisplayName(SIGDN_FILESYSPATH, &name), "GetDisplayName");
  // The shell allocated the name, so the text is copied before CoTaskMemFree.
  std::string path = utf8_text(name);
  CoTaskMemFree(name);
  return path;
}

std::vector<std::string> run_dialog(const ChooserRequest& request, const std::string& title, HWND owner) {
  ComPointer<IFileOpenDialog> dialog;
  check(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(dialog.out())),
        "CoCreateInstance");
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // Added to the dialog's own defaults. FOS_FORCEFILESYSTEM limits the choice to items with a file
  // system path, which item_path needs.
  options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
  if (request.kind == ChooserRequest::Kind::folder) {
    options |= FOS_PICKFOLDERS;
  } else {
    options |= FOS_FILEMUSTEXIST;
    if (request.multiple) options |= FOS_ALLOWMULTISELECT;
  }
  check(dialog->SetOptions(options), "SetOptions");
  if (!title.empty()) dialog->SetTitle(wide_text(title).c_str());
  if (request.kind == ChooserRequest::Kind::file) {
    // The specs hold bare pointers into these strings, so texts is filled completely first: a
    // later push_back could move them. Labels and patterns alternate, so two filters give four
    // texts and specs at i = 0 and 2.
    std::vector<std::wstring> texts;
    for (const auto& [label, patterns] : dialog_filters(request)) {
      texts.push_back(wide_text(label));
      texts.push_back(wide_text(patterns));
    }
    std::vector<COMDLG_FILTERSPEC> specs;
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) specs.push_back({texts[i].c_str(), texts[i + 1].c_str()});
    if (!specs.empty()) check(dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data()), "SetFileTypes");
  }
  std::error_code ec;
  if (!request.start_folder.empty() && fs::is_directory(request.start_folder, ec)) {
    ComPointer<IShellItem> folder;
    if (SUCCEEDED(
            SHCreateItemFromParsingName(request.start_folder.wstring().c_str(), nullptr, IID_PPV_ARGS(folder.out())))) {
      dialog->SetFolder(folder.value);
    }
  }
  const HRESULT shown = dialog->Show(owner);
  // Cancelling is also a failure code, so it must be tested before check, which would throw.
  if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return {};
  check(shown, "Show");
  ComPointer<IShellItemArray> items;
  check(dialog->GetResults(items.out()), "GetResults");
  DWORD count = 0;
  items->GetCount(&count);
  std::vector<std::string> paths;
  for (DWORD i = 0; i < count; ++i) {
    ComPointer<IShellItem> item;
    check(items->GetItemAt(i, item.out()), "GetItemAt");
    paths.push_back(item_path(item.value));
  }
  return paths;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> dialog_filters(const ChooserRequest& request) {
  std::vector<std::pair<std::string, std::string>> filters;
  for (const auto& [label, patterns] : request.filters) {
    std::string joined;
    std::string pattern;
    const auto flush = [&] {
      // Empty pieces add nothing: in "*.xlsx; *.xlsm" the space after ";" flushes an empty
      // pattern, and the result is "*.xlsx;*.xlsm".
      if (!pattern.empty()) joined += (joined.empty() ? "" : ";") + pattern;
      pattern.clear();
    };
    for (const char c : patterns) {
      if (c == ' ' || c == ';' || c == '\t') {
        flush();
      } else {
        pattern += c;
      }
    }
    flush();
    if (!joined.empty()) filters.emplace_back(label, joined);
  }
  return filters;
}

std::vector<std::string> show_open_dialog(const ChooserRequest& request, const std::string& title) {
  std::vector<std::string> chosen;
  std::exception_ptr failure;
  // The join keeps the captured locals alive while the thread uses them. An exception leaving the
  // thread function would end the process, hence the exception_ptr.
  std::thread([&] {
    try {
      const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      check(apartment, "CoInitializeEx");
      HWND owner = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
      // Caught here so that the owner window and the apartment are still cleaned up, after
      // run_dialog has released its COM objects.
      try {
        chosen = run_dialog(request, title, owner);
      } catch (...) {
        failure = std::current_exception();
      }
      if (owner) DestroyWindow(owner);
      CoUninitialize();
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
  return chosen;
}

}  // namespace kelmar_sorter
