// Windows' own open dialog (IFileOpenDialog) for the bridge's choosers: folders with the folder
// option, files with the request's filters and start folder, one or several. It runs on a thread
// of its own (a single-threaded COM apartment whose modal loop serves the dialog), owned by a
// hidden top-most window so that it comes up above the browser window. Any thread may call it;
// it returns when the dialog closes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kelmar_sorter/webui/bridge/desktop.hpp"

namespace kelmar_sorter {

// The request's filters as the dialog takes them: patterns separated by ";" ("*.xlsx *.xlsm"
// and "*.xlsx;*.xlsm" both give "*.xlsx;*.xlsm").
std::vector<std::pair<std::string, std::string>> dialog_filters(const ChooserRequest& request);

// The chosen paths; empty when the operator cancels. `title` empty: the dialog's own. Raises
// RuntimeError when the dialog cannot be shown.
std::vector<std::string> show_open_dialog(const ChooserRequest& request, const std::string& title);

}  // namespace kelmar_sorter
