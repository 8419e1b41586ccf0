#include "kelmar_sorter/app/desktop_entry.hpp"

#include <cstdlib>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

namespace {

inline constexpr const char* TEMPLATE_NAME = "kelmar-sorter.desktop.in";
inline constexpr const char* ICON_NAME = "kelmar-sorter-icon.png";
inline constexpr const char* EXEC_MARK = "\"@EXEC@\"";

}  // namespace

fs::path user_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local" / "share";
}

std::string desktop_exec_value(const fs::path& program) {
  const std::string text = path_text(program);
  // An entry is lines of UTF-8 text: a line break would end the Exec line and start lines of the
  // path's own choosing (another Exec among them), and the format has no escape for the other
  // control characters or for bytes that are not UTF-8.
  bool unwritable = !is_valid_utf8(text);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) unwritable = true;
  }
  if (unwritable) {
    throw InvalidValueError(
        "程序所在文件夹的路径含有换行、控制字符或无法识别的字符，无法加入应用菜单；请把程序移到普通名称的文件夹后再试");
  }
  // Two levels: inside the quotes " ` $ \ take a backslash, and the entry's string format then
  // doubles every backslash and writes a tab as its escape; "%" is the field code mark and is
  // doubled.
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$') {
      out += "\\\\";
      out += c;
    } else if (c == '\\') {
      out += "\\\\\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

DesktopEntryPaths install_desktop_entry(const RuntimeLayout& layout, const fs::path& program,
                                        const fs::path& data_folder) {
  const fs::path assets = layout.resource_root / "assets";
  const fs::path template_file = assets / TEMPLATE_NAME;
  const fs::path icon_file = assets / ICON_NAME;
  for (const auto& needed : {template_file, icon_file}) {
    if (!fs::is_regular_file(needed)) throw FileNotFoundError("找不到 " + path_text(needed));
  }
  std::string entry = read_file_bytes(template_file);
  const auto mark = entry.find(EXEC_MARK);
  if (mark == std::string::npos) throw InvalidValueError(path_text(template_file) + " 没有 Exec 占位符");
  entry.replace(mark, std::string(EXEC_MARK).size(), desktop_exec_value(fs::absolute(program)));

  DesktopEntryPaths paths{data_folder / "applications" / "kelmar-sorter.desktop",
                          data_folder / "icons" / "hicolor" / "256x256" / "apps" / "kelmar-sorter.png"};
  atomic_write_file(paths.entry, entry);
  atomic_write_file(paths.icon, read_file_bytes(icon_file));
  return paths;
}

}  // namespace kelmar_sorter
