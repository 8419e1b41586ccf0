/*
 * Opens a zip archive held in memory through libzip, reads entries out of it and writes changed
 * copies. The constructor builds a name index that lookups and reads share, and keeps the archive
 * handle open for the object's whole life. Writing walks that same handle again and queues each
 * entry into a second archive, either as new data or as a reference to the old entry. The queued
 * data is consumed when the new archive is closed, so the old handle and the caller's replacement
 * strings must last until then.
 */
#include "kelmar_sorter/index_workbook/zip_container.hpp"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace kelmar_sorter {
namespace {

// Deflate level for the rewritten parts: libzip's default (9) costs about twice the time of 6
// for a few percent of size on sheet XML.
constexpr zip_uint32_t kDeflateLevel = 6;

std::string zip_error_text(zip_error_t* error) {
  return zip_error_strerror(error);
}

std::string archive_error_text(zip_t* archive) {
  return zip_error_strerror(zip_get_error(archive));
}

struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

ZipContainer::ZipContainer(std::string bytes, std::string what) : bytes_(std::move(bytes)), what_(std::move(what)) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip to borrow the buffer without freeing it, so bytes_ must stay unchanged
  // while archive_ is open.
  zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
  if (!source) {
    const std::string text = zip_error_text(&error);
    zip_error_fini(&error);
    throw InvalidValueError("无法读取 Excel 文件（" + text + "）: " + what_);
  }
  archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive_) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it
    // and frees it itself.
    zip_source_free(source);
    zip_error_fini(&error);
    throw InvalidValueError("不是有效的 Excel 文件（无法作为 zip 包打开）: " + what_);
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    // A repeated name is listed here twice, yet index_ maps it to one position.
    names_.emplace_back(name);
    index_.emplace(name, i);  // the first of two equal names wins, as readers usually take it
  }
}

ZipContainer::~ZipContainer() {
  // Discarding closes without writing. The member bytes_ is destroyed only after this body, so the
  // borrowed buffer still exists here.
  if (archive_) zip_discard(archive_);
}

long long ZipContainer::index_of(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

bool ZipContainer::contains(std::string_view name) const {
  return index_of(name) >= 0;
}

std::string ZipContainer::read(std::string_view name, std::uint64_t max_size) const {
  const long long index = index_of(name);
  if (index < 0) throw InvalidValueError("Excel 文件缺少部件 " + std::string(name) + ": " + what_);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
    throw InvalidValueError("Excel 文件部件 " + std::string(name) + " 无法读取: " + what_);
  }
  // Checked before the buffer is allocated. The shift turns bytes into MB for the message: 64 <<
  // 20 gives 64.
  if (stat.size > max_size) {
    throw InvalidValueError("Excel 文件部件 " + std::string(name) + " 过大（解压后超过 " +
                            std::to_string(max_size >> 20) + " MB）: " + what_);
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0));
  if (!file) {
    throw InvalidValueError("Excel 文件部件 " + std::string(name) + " 无法读取（" + archive_error_text(archive_) +
                            "）: " + what_);
  }
  std::string out(static_cast<std::size_t>(stat.size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const zip_int64_t n = zip_fread(file.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      throw InvalidValueError("Excel 文件部件 " + std::string(name) + " 已损坏（" +
                              std::string(zip_file_strerror(file.get())) + "）: " + what_);
    }
    // An early end leaves done below the declared size, which the check after the loop reports as
    // damage.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A stored size that disagrees with the data is damage, not a short part.
  char extra = 0;
  // The one-byte read past the end must return 0: a 1 means more data than declared, and a
  // negative value an error found at the end, such as a wrong checksum. An empty entry skips the
  // loop and is still tested here.
  if (done != out.size() || zip_fread(file.get(), &extra, 1) != 0) {
    throw InvalidValueError("Excel 文件部件 " + std::string(name) + " 已损坏: " + what_);
  }
  return out;
}

void ZipContainer::write_to(const std::filesystem::path& path, const std::map<std::string, std::string>& replaced,
                            const std::set<std::string>& removed) const {
  int error_code = 0;
  // ZIP_EXCL makes an existing file an error, so an earlier workbook is not overwritten.
  zip_t* out = zip_open(path_text(path).c_str(), ZIP_CREATE | ZIP_EXCL, &error_code);
  if (!out) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    const std::string text = zip_error_text(&error);
    const int sys = zip_error_code_system(&error);
    zip_error_fini(&error);
    if (sys == EACCES || sys == EPERM) throw PermissionDeniedError("无法写入文件: " + path_text(path) + ": " + text);
    throw IoError("无法写入文件: " + path_text(path) + ": " + text);
  }
  // Always throws, so callers need no return after it. The error text is copied first because
  // zip_discard frees the archive that holds it.
  const auto fail = [&](const std::string& what) {
    const std::string text = archive_error_text(out);
    zip_discard(out);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw IoError("写入 Excel 文件失败（" + what + ": " + text + "）: " + path_text(path));
  };
  // The source borrows data, which must therefore refer to a string in `replaced`, not to a
  // temporary. An mtime of 0 means no time is known and leaves the choice to libzip.
  const auto add_new = [&](const std::string& name, const std::string& data, time_t mtime) {
    zip_source_t* source = zip_source_buffer(out, data.data(), data.size(), 0);
    if (!source) fail(name);
    const zip_int64_t added = zip_file_add(out, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (added < 0) {
      zip_source_free(source);
      fail(name);
    }
    zip_set_file_compression(out, static_cast<zip_uint64_t>(added), ZIP_CM_DEFLATE, kDeflateLevel);
    if (mtime > 0) zip_file_set_mtime(out, static_cast<zip_uint64_t>(added), mtime, 0);
  };
  std::set<std::string> written;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw_name = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw_name) continue;
    const std::string name(raw_name);
    // Of entries with equal names only the first is written, matching the one that read() returns.
    if (removed.count(name) || !written.insert(name).second) continue;
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_stat_index(archive_, static_cast<zip_uint64_t>(i), 0, &stat);
    const time_t mtime = (stat.valid & ZIP_STAT_MTIME) ? stat.mtime : 0;
    const auto replacement = replaced.find(name);
    if (replacement != replaced.end()) {
      add_new(name, replacement->second, mtime);
      continue;
    }
    // Start 0 and length -1 select the whole entry, which lets libzip pass the compressed bytes
    // through without inflating them.
    zip_source_t* source = zip_source_zip(out, archive_, static_cast<zip_uint64_t>(i), 0, 0, -1);
    if (!source) fail(name);
    const zip_int64_t added = zip_file_add(out, raw_name, source, ZIP_FL_ENC_RAW);
    if (added < 0) {
      zip_source_free(source);
      fail(name);
    }
  }
  // Names already met in the archive were replaced in place, so only those not yet written are
  // appended, in map order.
  for (const auto& [name, data] : replaced) {
    if (!written.count(name)) add_new(name, data, 0);
  }
  // Compression and file output happen here, so a full disk shows up now. A failed close leaves
  // `out` open, which is why fail() can still read its error and discard it.
  if (zip_close(out) != 0) fail("zip");
}

}  // namespace kelmar_sorter
