// Feeds arbitrary bytes to the configuration reader, as a settings file and as a configured path.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/ini.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto doc = kelmar_sorter::IniDocument::parse(text, "fuzz.ini");
    for (const auto& section : doc.sections()) (void)doc.get(section, "key");
  } catch (const kelmar_sorter::Error&) {
  }
  (void)kelmar_sorter::expand_path_variables(text);
  return 0;
}
