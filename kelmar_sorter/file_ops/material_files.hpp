// Which files of a photo folder are images, brand label files, marked images ("P 图") and plain
// photos; the order photos are considered in; finding a file by name and a front's marked image.
// Pure functions over names plus directory walks; thread-safe. Walks are counted so that callers
// (and the benchmark) can check that a run walks the photo folder only once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelmar_sorter/support/images/image_suffixes.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

// IMAGE_SUFFIXES: the one list of photo suffixes, shared with the image layer (support/images/image_suffixes.hpp).
extern const std::vector<std::string> MARK_SUFFIXES;

// The name's last extension and the name without it, as Python's PurePath.suffix/stem split
// them (a leading or trailing dot is no extension).
std::string _name_suffix(std::string_view name);
std::string _name_stem(std::string_view name);

// Case-folded stem with a mark suffix cut off (and an image extension before the mark).
std::string _base_stem(const fs::path& path);

// Classification by name only; callers make sure the path is a file.
bool _is_image_name(const fs::path& path);
bool _is_logo_file(const fs::path& path);
bool _is_marked_image(const fs::path& path);
bool _is_plain_image(const fs::path& path);

// "~" expanded, absolute (links not followed), case-folded text.
std::string _path_identity(const fs::path& path);

// Alternating non-digit / digit runs; digit runs compare as integers, others case-folded.
struct NaturalPart {
  bool number = false;
  std::string text;  // case-folded text, or the digits without leading zeros
};
using NaturalKey = std::vector<NaturalPart>;
NaturalKey _natural_key(std::string_view name);
// <0, 0, >0 like a three-way comparison of the keys.
int compare_natural_keys(const NaturalKey& a, const NaturalKey& b);

// Every regular file below root (any type), in walk order.
std::vector<fs::path> _walk_files(const fs::path& root);
std::vector<fs::path> _ordered_image_files(const fs::path& root);
std::vector<fs::path> _plain_image_candidates(const fs::path& root);
// The same from the files of a walk already made (_walk_files), for callers that need the folder
// in more than one view: on a network share every walk waits on the server per folder.
std::vector<fs::path> _plain_image_candidates(const std::vector<fs::path>& walked);

// Case-folded file name → paths with that name, in the order given.
using ExactNameIndex = std::unordered_map<std::string, std::vector<fs::path>>;
ExactNameIndex _build_exact_name_index(const std::vector<fs::path>& paths);

// Files named `name` (case-insensitive): from the index, or by walking `root` when there is none.
std::vector<fs::path> _find_exact_indexed(const fs::path& root, std::string_view name, const ExactNameIndex* index);

std::vector<std::string> _marked_name_variants(const fs::path& front);
std::optional<fs::path> _find_marked_for_front(const fs::path& photo_root, const fs::path& front,
                                               const ExactNameIndex* index);

// Case-insensitive, either-slash path equality (the rule of the operators' desktops).
bool _same_path_text(const fs::path& a, const fs::path& b);
void _append_unique_path(std::vector<fs::path>& paths, const fs::path& path);

// Number of recursive directory walks started in this process.
std::uint64_t material_walk_count();

}  // namespace kelmar_sorter
