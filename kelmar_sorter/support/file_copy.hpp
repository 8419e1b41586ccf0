// Copies that keep file times and permission bits, and a rename that never replaces an existing
// file. The host's calls are confined here so that a Windows build swaps this one file.
// Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace kelmar_sorter {

// Whether a copy is flushed to the disk before `copy_file_with_times` returns, or only has its
// writeback started, to be flushed with others by `sync_file_systems_of`: a flush per file costs
// a journal commit per file, which is most of the time of copying many small photos.
enum class CopyFlush { each_file, later };

// Copies `source` to the new file `target` (which must not exist), then gives it the source's
// permission bits and access/modification times (nanoseconds). `check`, when given, then reads
// the copy back through its own descriptor (open for reading too) before it is closed, and may
// raise: verifying a copy so costs no second open. On failure the partial target is removed and
// the error raised (errno kinds of errors.hpp).
void copy_file_with_times(const std::filesystem::path& source, const std::filesystem::path& target,
                          CopyFlush flush = CopyFlush::each_file, const std::function<void(int fd)>& check = {});

// Flushes to the disk what was written on the file systems holding `paths` (files or folders,
// names included): one flush per file system however many paths. A flush per file instead costs
// a journal commit and a disk cache flush each, milliseconds apiece. The price is that other
// programs' unwritten data on those file systems is flushed too.
void sync_file_systems_of(const std::vector<std::filesystem::path>& paths);

// Moves `from` to `to` only when `to` does not exist; returns false (leaving `from` in place)
// when something already has that name. Other failures raise.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kelmar_sorter
