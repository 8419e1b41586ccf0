#include "kelmar_sorter/webui/bridge/operator_messages.hpp"

#include <cerrno>
#include <filesystem>
#include <new>
#include <string_view>

#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

struct KnownText {
  std::string_view fragment;  // found anywhere in the raw text
  const char* message;
};

// Texts that an operator meets in practice, with what they mean for the operator.
constexpr KnownText KNOWN_TEXTS[] = {
    {"writeback manifest digest mismatch", "回写清单与生成时不一致（可能已被改动），请重新生成回写清单后再写入"},
    {"Maximum file size exceeded", "下载内容超过允许的大小，已停止下载"},
    {"maximum allowed file size", "下载内容超过允许的大小，已停止下载"},
    {"response body exceeds", "下载内容超过允许的大小，已停止下载"},
    {"timed out", "网络请求超时，请检查网络后重试"},
    {"resolve host", "无法解析服务器地址，请检查网络或地址"},
    {"Failed to connect", "无法连接到服务器，请检查网络或地址"},
    {"Couldn't connect", "无法连接到服务器，请检查网络或地址"},
    {"redirects followed", "服务器跳转次数过多，已停止请求"},
    {"Protocol \"", "地址的协议不受支持"},
    {"SSL", "安全连接失败，请检查网络或服务器证书"},
};

std::string errno_reason(int code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return "没有权限";
    case ENOSPC:
      return "磁盘空间不足";
    case EROFS:
      return "磁盘或文件夹是只读的";
    case ENOENT:
      return "找不到文件或文件夹";
    case EEXIST:
      return "目标已存在";
    case EXDEV:
      return "不能跨磁盘移动";
    case ENOTEMPTY:
      return "文件夹不是空的";
    case EBUSY:
    case ETXTBSY:
      return "文件正被其他程序占用";
    case ENAMETOOLONG:
      return "路径太长";
    case EISDIR:
      return "目标是文件夹";
    case ENOTDIR:
      return "路径中有一段不是文件夹";
    default:
      return "系统错误 " + std::to_string(code);
  }
}

// What the standard library's file operations were doing, from their fixed English text.
std::string file_action(std::string_view raw) {
  constexpr std::pair<std::string_view, const char*> actions[] = {
      {"cannot rename", "移动或重命名"},
      {"cannot remove", "删除"},
      {"cannot create director", "创建文件夹"},
      {"cannot copy", "复制"},
      {"cannot set permissions", "修改权限"},
      {"cannot create symlink", "创建链接"},
      {"cannot resize", "修改大小"},
  };
  for (const auto& [fragment, action] : actions) {
    if (raw.find(fragment) != std::string_view::npos) return action;
  }
  return "处理";
}

}  // namespace

OperatorMessage operator_message(const std::exception& error) {
  const std::string raw = error.what();
  if (const auto* file_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    std::string text = "文件" + file_action(raw) + "失败";
    if (!file_error->path1().empty()) text += "：" + file_error->path1().string();
    return {text + "（" + errno_reason(file_error->code().value()) + "）", raw};
  }
  if (dynamic_cast<const std::bad_alloc*>(&error)) return {"内存不足，操作没有完成", raw};
  // The program's own texts are Chinese; only raw library and internal texts are rewritten.
  if (!is_ascii(raw)) return {raw, ""};
  for (const auto& known : KNOWN_TEXTS) {
    if (raw.find(known.fragment) != std::string::npos) return {known.message, raw};
  }
  // "404 Error for url: …": the status stays, it is what the operator reports on.
  if (raw.size() > 4 && raw.find(" Error for url: ") == 3) return {"服务器返回错误 HTTP " + raw.substr(0, 3), raw};
  if (dynamic_cast<const HttpError*>(&error)) return {"网络请求失败，请检查网络后重试", raw};
  return {"操作没有完成：程序遇到内部错误（详情已写入日志）", raw};
}

std::string log_line(const OperatorMessage& message) {
  return message.detail.empty() ? message.text : message.text + "（详情：" + message.detail + "）";
}

}  // namespace kelmar_sorter
