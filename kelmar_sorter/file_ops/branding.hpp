// Brand label rules: which label (by code) a category calls for, which label files are a rule's
// files, choosing the one label file of a style, and estimating from marked images which label
// was actually pasted on (a cross-check only; the category rule always decides).
// Pure functions over names and images; thread-safe. The detections never raise.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelmar_sorter/file_ops/material_files.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

struct LogoRule {
  std::string code;
  std::string label;
  std::string size;
};

// Keyed by code, in this order: TRVO0001F, TRVO0003, TRVO0006.
extern const std::vector<LogoRule> LOGO_RULES;
extern const std::vector<std::string> NO_MARKED_CATEGORY_KEYWORDS;
inline constexpr double CONFIDENT_LOGO_DETECTION = 0.65;

struct LogoDetection {
  std::string code;  // empty: nothing usable found
  double confidence = 0.0;
  std::string reason;
  bool confident() const { return !code.empty() && confidence >= CONFIDENT_LOGO_DETECTION; }
  Json to_json() const;  // code, confidence, reason
};

bool _requires_marked_image(const std::string& category);
LogoRule _expected_logo_rule(const std::string& category);
std::optional<LogoRule> _logo_rule_from_code(const std::string& code);
std::string _logo_code_from_name(const std::string& name);
// The label file belongs to the rule: its stem starts with the code and holds the size text.
bool _is_rule_file(const fs::path& path, const LogoRule& rule);

struct LogoChoice {
  std::optional<fs::path> file;
  std::string warning;
};
LogoChoice _choose_logo(const std::vector<fs::path>& candidates, const std::string& category,
                        const std::string& detected_code = "", const std::string& detected_reason = "");

LogoDetection _detect_logo_from_marked_pair(const fs::path& front, const fs::path& marked);
LogoDetection _detect_logo_from_marked_image(const fs::path& marked);

// The first confident pair detection among the fronts that have marked images, as {code, reason};
// both empty when none was confident (with a warning when pairs were examined).
std::pair<std::string, std::string> _infer_logo_from_marked_pairs(const std::vector<fs::path>& fronts,
                                                                  const fs::path& photo_base,
                                                                  std::vector<std::string>& warnings,
                                                                  const ExactNameIndex* index);

}  // namespace kelmar_sorter
