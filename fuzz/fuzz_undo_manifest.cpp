// Feeds arbitrary bytes as an undo manifest file to the loader, as they are and signed again
// (digest recomputed, so the fuzzer reaches the path checks behind it). A manifest the loader
// accepts must carry a matching digest and name only targets inside its output root; manifests
// whose root lies in the scratch folder are also run dry over a small organized tree there.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_files.hpp"
#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/undo/undo.hpp"
#include "kelmar_sorter/undo/undo_paths.hpp"

namespace {
using namespace kelmar_sorter;

void load_once(const std::filesystem::path& dir, const std::string& text) {
  const auto path = dir / "undo.json";
  kelmar_fuzz::write_scratch(path, text);
  Json manifest;
  try {
    manifest = load_undo_manifest(path);
  } catch (const Error&) {
    return;
  }
  Json body = manifest;
  body.erase("digest");
  if (manifest.value("digest", Json()) != Json(payload_digest(body))) __builtin_trap();
  const auto root = undo_path_form(json_as_text(manifest.value("target_root", Json())));
  const Json entries = manifest.value("entries", Json());
  for (std::size_t i = 0; entries.is_array() && i < entries.size(); ++i) {
    if (!entries[i].is_object()) continue;
    const auto target = undo_path_form(json_as_text(entries[i].value("target", Json())));
    if (!host_path_within(target, root) || host_path_equal(target, root)) __builtin_trap();
  }
  // The dry run reads the files it names; only the scratch tree is offered to it.
  if (!host_path_within(root, dir)) return;
  try {
    const Json result = execute_undo(path, true);
    if (result.value("dry_run", Json()) != Json(true)) __builtin_trap();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = kelmar_fuzz::scratch_dir("fuzz-undo-manifest");
  static const bool tree = [&] {
    std::filesystem::create_directories(dir / "out" / "1-AB12" / "送审图");
    write_file_bytes(dir / "out" / "1-AB12" / "送审图" / "a.jpg", "photo");
    return true;
  }();
  (void)tree;
  const std::string text =
      kelmar_fuzz::with_root(std::string(reinterpret_cast<const char*>(data), size), path_text(dir));
  load_once(dir, text);
  Json resigned;
  try {
    resigned = parse_json_text(text, "undo");
  } catch (const Error&) {
    return 0;
  }
  if (!resigned.is_object()) return 0;
  resigned.erase("digest");
  resigned["digest"] = payload_digest(resigned);
  load_once(dir, json_dumps(resigned));
  return 0;
}
