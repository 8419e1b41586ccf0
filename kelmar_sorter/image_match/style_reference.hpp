// Style reference files: a stable identity for the table's signed, expiring attachment URLs, a
// file name derived from it, and the download (or local copy) of the style image into the style
// image folder when it is not there yet. Stateless; any thread. Simultaneous downloads to the same
// name are not coordinated: each writes its own temporary file and the last rename wins, so the
// target is always a whole file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kelmar_sorter {

// The URL without its volatile query parameters (expiry, signature, tokens); other schemes and
// plain texts are their own identity, trimmed.
std::string stable_style_url_identity(std::string_view url);

// "{spu}-{stem}-{10 hex of the identity}{suffix}". Characters that would leave the folder or are
// not allowed in file names ("/", "\", ":", "*", "?", """, "<", ">", "|", control characters) in the
// style number and the stem become "_".
std::string safe_style_reference_name(std::string_view spu, std::string_view image_name, std::string_view url);

// The local reference file for the style image: returned at once when a non-empty file of that
// name exists; else copied from a file: URL or a local path (keeping its times), or fetched over
// HTTP(S) (redirects followed) into a temporary file that is moved into place.
std::filesystem::path download_style_reference(std::string_view url, std::string_view spu, std::string_view image_name,
                                               const std::filesystem::path& target_root, double timeout_seconds = 60);

}  // namespace kelmar_sorter
