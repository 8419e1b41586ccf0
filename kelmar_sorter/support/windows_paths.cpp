#include "kelmar_sorter/support/windows_paths.hpp"

#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : key) {
    if (c == '\\') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(current);
  // Empty parts come from doubled separators and a trailing one; the leading empty part of
  // "\\server\share" or "\dir" stays so that rooted and relative texts never compare equal.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty() && i != 0) continue;
    kept.push_back(parts[i]);
  }
  return kept;
}

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool has_drive(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

std::string join_with(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::string part : parts) {
    for (auto& c : part) {
      if (is_separator(c)) c = separator;
    }
    if (part.empty()) {
      // An empty part still ends the path with a separator, as ntpath.join("a", "") does.
      if (!out.empty() && out.back() != separator && !(out.size() == 2 && out[1] == ':')) out += separator;
      continue;
    }
    if (part[0] == separator || (separator == '\\' && has_drive(part)) || out.empty()) {
      if (separator == '\\' && !has_drive(part) && part[0] == separator && has_drive(out)) {
        out = out.substr(0, 2) + part;  // "C:\x" joined with "\y" keeps the drive
      } else {
        out = part;
      }
      continue;
    }
    if (out.back() != separator && !(separator == '\\' && out.size() == 2 && out[1] == ':')) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::string _windows_join(const std::vector<std::string>& parts) {
  return join_with(parts, '\\');
}

std::string _windows_basename(std::string_view path) {
  std::size_t start = 0;
  if (has_drive(path)) start = 2;
  const auto last = path.find_last_of("\\/");
  if (last == std::string_view::npos || last < start) return std::string(path.substr(start));
  return std::string(path.substr(last + 1));
}

std::string _windows_path_key(std::string_view path) {
  std::string text(path);
  for (auto& c : text) {
    if (c == '/') c = '\\';
  }
  while (text.size() > 1 && text.back() == '\\' && !(text.size() == 3 && text[1] == ':')) text.pop_back();
  return casefold(text);
}

bool windows_path_within(std::string_view path, std::string_view root) {
  const auto path_parts = split_key(_windows_path_key(path));
  const auto root_parts = split_key(_windows_path_key(root));
  if (path_parts.size() <= root_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (path_parts[i] != root_parts[i]) return false;
  }
  return true;
}

char host_path_separator() {
#ifdef _WIN32
  return '\\';
#else
  return '/';
#endif
}

std::string host_review_join(const std::vector<std::string>& parts) {
#ifdef _WIN32
  return _windows_join(parts);
#else
  // POSIX rules: a part that starts with "/" starts over; backslashes are ordinary characters.
  std::string out;
  for (const auto& part : parts) {
    if (part.starts_with('/') || out.empty()) {
      out = part;
    } else {
      if (!out.ends_with('/')) out += '/';
      out += part;
    }
  }
  return out;
#endif
}

}  // namespace kelmar_sorter
