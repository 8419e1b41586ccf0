/*
 * Classifies material files by name, lists them in a natural order and finds a photo's marked
 * image. Names are case-folded before they are compared, and the marks stripped to recognise a
 * marked image are the same ones tried when searching for it. Listing collects image files from a
 * walk or from paths already walked, sorts them by folder and number-aware name, and can then
 * filter out labels and marked images. Exact lookups use a prepared index if given one and
 * otherwise walk the tree. The walk counter and the memo of path identities are shared by the
 * whole process.
 */
#include "kelmar_sorter/file_ops/material_files.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

// The order matters: variants for a marked image are tried in this sequence, and the first one
// that settles the search wins.
const std::vector<std::string> MARK_SUFFIXES = {"-p", "_p", " p"};

namespace {

std::atomic<std::uint64_t> g_walks{0};

// A marked image may be named after the front's whole file name (F.jpg-p.jpg).
const std::vector<std::string> kMarkedInnerExtensions = {".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff"};

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string file_name_text(const fs::path& path) {
  return path_text(path.filename());
}

// Every regular file below root, in walk order; unreadable subfolders are passed over.
template <typename Visit>
void walk_files(const fs::path& root, Visit visit) {
  // Counted before the folder is opened, so a walk over a missing root, which yields no files,
  // counts too.
  ++g_walks;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the walk quietly; the files visited so far stand.
    if (ec) break;
    // A separate error code keeps one file whose type cannot be read from ending the whole walk.
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) visit(it->path());
  }
}

}  // namespace

std::string _name_suffix(std::string_view name) {
  const auto dot = name.rfind('.');
  // A leading dot or a trailing dot starts no suffix: .hidden and "name." both give an empty one,
  // while a.b.jpg gives .jpg.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {};
  return std::string(name.substr(dot));
}

// Stem and suffix joined always give back the name, which the name builders rely on.
std::string _name_stem(std::string_view name) {
  const std::string suffix = _name_suffix(name);
  return std::string(name.substr(0, name.size() - suffix.size()));
}

// Gives a marked image and its front the same key: F.JPG-p.jpg is folded to f.jpg-p, loses the
// mark and then the inner .jpg, leaving f, just like F.JPG. One mark at most is removed, so
// a-p-p.jpg gives a-p.
std::string _base_stem(const fs::path& path) {
  std::string stem = casefold(_name_stem(file_name_text(path)));
  for (const auto& mark : MARK_SUFFIXES) {
    if (!ends_with(stem, mark)) continue;
    stem.resize(stem.size() - mark.size());
    for (const auto& ext : kMarkedInnerExtensions) {
      if (ends_with(stem, ext)) {
        stem.resize(stem.size() - ext.size());
        break;
      }
    }
    break;
  }
  return stem;
}

bool _is_image_name(const fs::path& path) {
  const std::string suffix = casefold(_name_suffix(file_name_text(path)));
  return std::find(IMAGE_SUFFIXES.begin(), IMAGE_SUFFIXES.end(), suffix) != IMAGE_SUFFIXES.end();
}

bool _is_logo_file(const fs::path& path) {
  return _is_image_name(path) && starts_with(casefold(_name_stem(file_name_text(path))), "trvo");
}

// The two stems differ exactly when a mark was stripped, so this follows the mark list without
// testing it again.
bool _is_marked_image(const fs::path& path) {
  return _is_image_name(path) && _base_stem(path) != casefold(_name_stem(file_name_text(path)));
}

// Label files are excluded as well as marked ones, so a label lying among the photos is not
// offered as a front.
bool _is_plain_image(const fs::path& path) {
  return _is_image_name(path) && !_is_logo_file(path) && !_is_marked_image(path);
}

namespace {

// The identities of absolute paths already asked for. One memo for the process, not one per thread:
// mingw-w64's emulated thread-local storage (GCC before 16) frees a thread_local object's memory
// before its destructor runs at thread exit, and each organize worker that ended corrupted
// Kelmar.exe's heap. Never destroyed, so no thread can reach it during the program's exit.
struct IdentityMemo {
  std::mutex lock;
  std::unordered_map<fs::path::string_type, std::string> known;
};

IdentityMemo& identity_memo() {
  // Initialisation of a function-local static is thread-safe, so the first callers may arrive
  // together.
  static auto* memo = new IdentityMemo;
  return *memo;
}

}  // namespace

std::string _path_identity(const fs::path& path) {
  // A relative path depends on the current folder and a leading ~ on the user, so such results are
  // not remembered.
  if (!path.is_absolute()) return casefold(path_text(resolve_path(expand_user(path))));
  // An absolute path's identity depends on its text alone; back selection asks for the same few
  // thousand identities many times, so they are remembered.
  IdentityMemo& memo = identity_memo();
  const fs::path::string_type& text = path.native();
  {
    // The lock is held for the lookup only and released while the path is resolved. Two threads
    // may then work out the same identity; the second emplace changes nothing.
    std::lock_guard guard(memo.lock);
    if (const auto it = memo.known.find(text); it != memo.known.end()) return it->second;
  }
  std::string identity = casefold(path_text(resolve_path(path)));
  std::lock_guard guard(memo.lock);
  // Bounds the memory. Clearing costs only recomputation, because callers get copies and hold no
  // reference into the map.
  if (memo.known.size() > 65536) memo.known.clear();
  memo.known.emplace(text, identity);
  return identity;
}

namespace {

// The same key for an ASCII name, where a digit is 0-9 and case folding is letter by letter:
// without the Unicode tables, for the many camera file names a run sorts.
NaturalKey ascii_natural_key(std::string_view name) {
  NaturalKey key;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  bool digits = false;
  while (true) {
    std::size_t end = at;
    while (end < name.size() && is_digit(name[end]) == digits) ++end;
    const std::string_view run = name.substr(at, end - at);
    NaturalPart part;
    part.number = digits;
    if (digits) {
      const auto first = run.find_first_not_of('0');
      // Leading zeros go, but a run made only of zeros keeps one, so 000 equals 0.
      part.text = first == std::string_view::npos ? "0" : std::string(run.substr(first));
    } else {
      part.text = casefold(run);
    }
    key.push_back(std::move(part));
    // Tested after the push, so an empty name still gets one empty part.
    if (end == name.size()) break;
    at = end;
    digits = !digits;
  }
  if (digits) key.push_back(NaturalPart{});  // as below: a final non-digit run, maybe empty
  return key;
}

}  // namespace

// Must build the same parts as the ASCII version, since keys from both are sorted together.
NaturalKey _natural_key(std::string_view name) {
  if (is_ascii(name)) return ascii_natural_key(name);
  NaturalKey key;
  const std::u32string text = to_u32(name);
  std::u32string run;
  bool in_digits = false;
  auto flush = [&](bool digits) {
    NaturalPart part;
    part.number = digits;
    if (digits) {
      std::string value;
      // Decimal digits of other scripts are turned into 0-9, so full-width digits sort with the
      // plain ones of the same value.
      for (const char32_t cp : run)
        value.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
      const auto first = value.find_first_not_of('0');
      part.text = first == std::string::npos ? "0" : value.substr(first);
    } else {
      part.text = casefold(to_utf8(run));
    }
    key.push_back(std::move(part));
    run.clear();
  };
  for (const char32_t cp : text) {
    const bool digit = u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
    if (digit != in_digits) {
      // A name that begins with a digit flushes an empty text run first, which keeps numbers at
      // the odd positions.
      flush(in_digits);
      in_digits = digit;
    }
    run.push_back(cp);
  }
  flush(in_digits);
  if (in_digits) {
    // Python's split ends with a (possibly empty) non-digit run as well.
    key.push_back(NaturalPart{});
  }
  return key;
}

int compare_natural_keys(const NaturalKey& a, const NaturalKey& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const NaturalPart& x = a[i];
    const NaturalPart& y = b[i];
    // Without leading zeros the longer number is the larger, so 9 comes before 12, and equal
    // lengths compare correctly as text. Nothing is converted to an integer, so a digit run of any
    // length works.
    if (x.number && y.number && x.text.size() != y.text.size()) return x.text.size() < y.text.size() ? -1 : 1;
    const int c = x.text.compare(y.text);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // When one key is the beginning of the other, the shorter comes first.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<fs::path> _walk_files(const fs::path& root) {
  std::vector<fs::path> out;
  walk_files(root, [&](const fs::path& path) { out.push_back(path); });
  return out;
}

namespace {

// Takes the source of paths as a function, so a disk walk and a ready list share the same filter
// and order.
std::vector<fs::path> ordered_image_files(
    const std::function<void(const std::function<void(const fs::path&)>&)>& each) {
  // By folder (case-folded text), then by natural name. A walk lists a folder's files together,
  // so each folder is folded once and then compared by its rank; the items are sorted by place
  // (an archive's hundred thousand of them are costly to move around).
  struct Item {
    std::uint32_t folder;
    NaturalKey key;
    fs::path path;
  };
  std::vector<Item> items;
  std::vector<std::string> folders;  // folded, by first appearance
  std::unordered_map<std::string, std::uint32_t> folder_ids;
  std::string last_parent;
  std::uint32_t last_id = 0;
  each([&](const fs::path& path) {
    if (!_is_image_name(path)) return;
    std::string parent = path_text(path.parent_path());
    // Consecutive files of one folder reuse the last id and skip the folding. Should a folder turn
    // up again later, the map returns its earlier id.
    if (folders.empty() || parent != last_parent) {
      std::string folded = casefold(parent);
      // The id is the folder's position in the list, so the name must be pushed exactly when the
      // map gained an entry, or ids and names would drift apart.
      const auto [at, added] = folder_ids.emplace(folded, static_cast<std::uint32_t>(folders.size()));
      if (added) folders.push_back(std::move(folded));
      last_parent = std::move(parent);
      last_id = at->second;
    }
    items.push_back(Item{last_id, _natural_key(file_name_text(path)), path});
  });
  std::vector<std::uint32_t> rank(folders.size());
  {
    std::vector<std::uint32_t> by_name(folders.size());
    for (std::uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
    std::sort(by_name.begin(), by_name.end(),
              [&](std::uint32_t a, std::uint32_t b) { return folders[a] < folders[b]; });
    // Inverts the sorted order: folders "b", "a" sort to positions 1, 0, so "b" gets rank 1 and
    // "a" rank 0. Items then compare small numbers, not long paths.
    for (std::uint32_t r = 0; r < by_name.size(); ++r) rank[by_name[r]] = r;
  }
  std::vector<std::uint32_t> order(items.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, because a01.jpg and a1.jpg have equal keys and should stay in the order they arrived.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t i, std::uint32_t j) {
    const Item& a = items[i];
    const Item& b = items[j];
    if (a.folder != b.folder) return rank[a.folder] < rank[b.folder];
    return compare_natural_keys(a.key, b.key) < 0;
  });
  std::vector<fs::path> out;
  out.reserve(items.size());
  // The paths are moved out, so the items must not be read after this loop.
  for (const std::uint32_t i : order) out.push_back(std::move(items[i].path));
  return out;
}

std::vector<fs::path> plain_only(std::vector<fs::path> images) {
  std::vector<fs::path> out;
  for (auto& path : images) {
    if (_is_plain_image(path)) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace

std::vector<fs::path> _ordered_image_files(const fs::path& root) {
  return ordered_image_files([&](const auto& visit) { walk_files(root, visit); });
}

std::vector<fs::path> _plain_image_candidates(const fs::path& root) {
  return plain_only(_ordered_image_files(root));
}

// Gives the same order as the overload above without walking the disk, for callers that already
// hold the list.
std::vector<fs::path> _plain_image_candidates(const std::vector<fs::path>& walked) {
  return plain_only(ordered_image_files([&](const auto& visit) {
    for (const auto& path : walked) visit(path);
  }));
}

// Each folded name maps to all its paths in input order, so duplicates stay visible to the callers
// that count them.
ExactNameIndex _build_exact_name_index(const std::vector<fs::path>& paths) {
  ExactNameIndex index;
  for (const auto& path : paths) index[casefold(file_name_text(path))].push_back(path);
  return index;
}

std::vector<fs::path> _find_exact_indexed(const fs::path& root, std::string_view name, const ExactNameIndex* index) {
  const std::string wanted = casefold(name);
  // With an index the root is not looked at, so the index must have been built from the files of
  // that same root. No match gives an empty list either way.
  if (index) {
    const auto it = index->find(wanted);
    return it == index->end() ? std::vector<fs::path>{} : it->second;
  }
  std::vector<fs::path> found;
  walk_files(root, [&](const fs::path& path) {
    if (casefold(file_name_text(path)) == wanted) found.push_back(path);
  });
  return found;
}

// For F.JPG the first names are F-p.JPG and F.jpg-p.jpg, then the same pair for each further mark;
// the second round adds the lower-case suffix, F-p.jpg and so on. Repeats are left out, so a
// suffix already in lower case yields six names.
std::vector<std::string> _marked_name_variants(const fs::path& front) {
  const std::string name = file_name_text(front);
  const std::string stem = _name_stem(name);
  const std::string suffix = _name_suffix(name);
  const std::string lower_suffix = to_lower(suffix);
  std::vector<std::string> names;
  auto add = [&](std::string candidate) {
    if (!contains(names, candidate)) names.push_back(std::move(candidate));
  };
  for (const std::string& ext : {suffix, lower_suffix}) {
    for (const auto& mark : MARK_SUFFIXES) {
      add(stem + mark + ext);
      add(stem + lower_suffix + mark + lower_suffix);
    }
  }
  return names;
}

// Variants are tried in order of preference, and the first that points to a single file decides.
std::optional<fs::path> _find_marked_for_front(const fs::path& photo_root, const fs::path& front,
                                               const ExactNameIndex* index) {
  const std::string front_folder = _path_identity(front.parent_path());
  for (const auto& name : _marked_name_variants(front)) {
    const std::vector<fs::path> found = _find_exact_indexed(photo_root, name, index);
    std::vector<const fs::path*> same_folder;
    for (const auto& path : found) {
      if (_path_identity(path.parent_path()) == front_folder) same_folder.push_back(&path);
    }
    // One hit beside the front wins even if files of that name exist elsewhere. Failing that, a
    // hit must be the only one under the root; an ambiguous variant is passed over for the next.
    if (same_folder.size() == 1) return *same_folder.front();
    if (found.size() == 1) return found.front();
  }
  return std::nullopt;
}

// Compares spelling only, ignoring case and the kind of slash. The disk is not consulted, so a
// link and its target count as different.
bool _same_path_text(const fs::path& a, const fs::path& b) {
  auto norm = [](const fs::path& path) {
    std::string text = casefold(path_text(path));
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
  };
  return norm(a) == norm(b);
}

// Keeps the first spelling and the order of arrival. It scans the list on every call, which suits
// the short lists of fronts.
void _append_unique_path(std::vector<fs::path>& paths, const fs::path& path) {
  for (const auto& existing : paths) {
    if (_same_path_text(existing, path)) return;
  }
  paths.push_back(path);
}

// A running total since the process started, so the cost of one operation is the difference
// between two readings.
std::uint64_t material_walk_count() {
  return g_walks.load();
}

}  // namespace kelmar_sorter
