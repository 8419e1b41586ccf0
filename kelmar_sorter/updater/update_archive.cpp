#include "kelmar_sorter/updater/update_archive.hpp"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"
#include "kelmar_sorter/updater/zip_names.hpp"

namespace kelmar_sorter {
namespace {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether an entry would be extracted as anything but a plain file or folder. The high half of
// the external attributes holds a Unix mode whenever a tool wrote one, whatever host the "made by"
// byte claims (the extractor makes links for several hosts, and Windows tools put modes there
// too), so its file-type bits are judged for every entry; no type at all is a plain entry. The low
// half holds MS-DOS attributes, where a reparse point is a Windows link.
bool is_link_or_special_entry(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return true;
  constexpr zip_uint32_t kTypeMask = 0170000, kRegular = 0100000, kDirectory = 0040000;
  constexpr zip_uint32_t kReparsePoint = 0x400;
  const zip_uint32_t type = (attributes >> 16) & kTypeMask;
  if (type != 0 && type != kRegular && type != kDirectory) return true;
  return (attributes & kReparsePoint) != 0;
}

ArchiveLayout inspect_entries(zip_t* archive, std::string_view executable_name,
                              const std::set<std::uint64_t>& names_with_nul) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  const std::string executable_key = casefold(executable_name);
  std::set<std::string> seen;
  ArchiveLayout layout;
  int matches = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto i = static_cast<zip_uint64_t>(index);
    const char* raw_name = zip_get_name(archive, i, ZIP_FL_ENC_GUESS);
    const std::string stored = raw_name ? raw_name : "";
    std::string name = stored;
    for (auto& c : name) {
      if (c == '\\') c = '/';
    }
    // The zip library shows a NUL inside a name as a space; the raw directory tells it apart.
    if (name.empty() || names_with_nul.count(i)) throw UpdateArchiveError("更新包包含空文件名");
    if (name[0] == '/' || (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':')) {
      throw UpdateArchiveError("更新包包含绝对路径：" + stored);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
      const std::size_t end = std::min(name.find('/', start), name.size());
      const std::string part = name.substr(start, end - start);
      if (part == "..") throw UpdateArchiveError("更新包包含不安全路径：" + stored);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
    const bool is_directory = name.back() == '/';
    // A file entry that names no file at all ("." or "./") could not be extracted anywhere.
    if (parts.empty() && !is_directory) throw UpdateArchiveError("更新包包含空文件名");
    if (is_link_or_special_entry(archive, i)) throw UpdateArchiveError("更新包包含链接或特殊文件：" + stored);
    if (!seen.insert(casefold(join(parts, "/"))).second) throw UpdateArchiveError("更新包包含重复路径：" + stored);
    if (is_directory) continue;

    zip_stat_t st;
    zip_stat_init(&st);
    long long size = 0;
    if (zip_stat_index(archive, i, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      size = st.size > static_cast<zip_uint64_t>(UPDATE_MAX_UNCOMPRESSED_BYTES) ? UPDATE_MAX_UNCOMPRESSED_BYTES + 1
                                                                                : static_cast<long long>(st.size);
    }
    ++layout.file_count;
    if (layout.file_count > UPDATE_MAX_FILES) throw UpdateArchiveError("更新包文件数量异常");
    layout.uncompressed_bytes += size;  // both terms are at most 2 GiB + 1: no overflow
    if (layout.uncompressed_bytes > UPDATE_MAX_UNCOMPRESSED_BYTES) throw UpdateArchiveError("更新包解压后体积异常");
    if (casefold(parts.back()) == executable_key) {
      ++matches;
      parts.pop_back();
      layout.payload_prefix = join(parts, "/");
    }
  }
  if (matches != 1) throw UpdateArchiveError("更新包必须且只能包含一个 " + std::string(executable_name));
  return layout;
}

}  // namespace

Json ArchiveLayout::to_json() const {
  Json out = Json::object();
  out["payload_prefix"] = payload_prefix;
  out["file_count"] = file_count;
  out["uncompressed_bytes"] = uncompressed_bytes;
  return out;
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw_for_errno(err, "无法读取文件: " + path_text(path) + ": " + std::strerror(err));
  }
  Sha256 sha;
  std::vector<char> buffer(1048576);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw IoError("读取文件失败: " + path_text(path));
  return sha.hex_digest();
}

ArchiveLayout inspect_update_archive(const fs::path& package_path, std::string_view executable_name) {
  const fs::path path = resolve_path(expand_user(package_path));
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw UpdateArchiveError("更新包不存在：" + path_text(path));
  // The zip library takes an empty file for an empty archive; it is no zip file.
  if (fs::file_size(path, ec) == 0 && !ec) throw UpdateArchiveError("更新包不是有效的 zip 文件");
  int error_code = 0;
  ZipHandle archive(zip_open(path_text(path).c_str(), ZIP_RDONLY, &error_code));
  if (!archive) {
    if (error_code == ZIP_ER_OPEN || error_code == ZIP_ER_MEMORY) {
      zip_error_t error;
      zip_error_init_with_code(&error, error_code);
      const std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw IoError("无法读取更新包：" + path_text(path) + ": " + text);
    }
    throw UpdateArchiveError("更新包不是有效的 zip 文件");
  }
  const auto file_size = fs::file_size(path, ec);
  const auto nul = ec ? std::set<std::uint64_t>()
                      : zip_entries_with_nul_names(
                            file_size, [&path](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
                              std::ifstream in(path, std::ios::binary);
                              std::string bytes(size, '\0');
                              if (!in.seekg(static_cast<std::streamoff>(offset)) ||
                                  !in.read(bytes.data(), static_cast<std::streamsize>(size))) {
                                return std::nullopt;
                              }
                              return bytes;
                            });
  return inspect_entries(archive.get(), executable_name, nul);
}

ArchiveLayout inspect_update_archive_bytes(std::string_view package_bytes, std::string_view executable_name) {
  if (package_bytes.empty()) throw UpdateArchiveError("更新包不是有效的 zip 文件");
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package_bytes.data(), package_bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    throw UpdateArchiveError("更新包不是有效的 zip 文件");
  }
  ZipHandle archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    throw UpdateArchiveError("更新包不是有效的 zip 文件");
  }
  const auto nul = zip_entries_with_nul_names(
      package_bytes.size(), [package_bytes](std::uint64_t offset, std::uint64_t size) -> std::optional<std::string> {
        if (offset > package_bytes.size() || size > package_bytes.size() - offset) return std::nullopt;
        return std::string(package_bytes.substr(offset, size));
      });
  return inspect_entries(archive.get(), executable_name, nul);
}

}  // namespace kelmar_sorter
