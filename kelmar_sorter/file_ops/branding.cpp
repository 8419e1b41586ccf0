/*
 * Chooses the logo file that a garment category calls for, using a fixed table of codes, labels
 * and sizes. The category alone selects the rule, and a candidate must match that rule's code and
 * size in its file name. A logo detected by comparing fronts with their marked images never
 * changes the choice; it only adds a remark to the warning when it disagrees. All matching ignores
 * case by folding both sides.
 */
#include "kelmar_sorter/file_ops/branding.hpp"

#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {

const std::vector<LogoRule> LOGO_RULES = {
    {"TRVO0001F", "牛仔裤长方白标", "80mm40mm"},
    {"TRVO0003", "上衣小方白标", "15mm35mm"},
    {"TRVO0006", "下半身圆银标", "2.4mm11.9mm"},
};

const std::vector<std::string> NO_MARKED_CATEGORY_KEYWORDS = {"羽绒服", "羽绒", "皮衣"};

namespace {

// An unknown code falls back to the first table entry, so the table must not be empty.
const LogoRule& rule_by_code(const std::string& code) {
  for (const auto& rule : LOGO_RULES) {
    if (rule.code == code) return rule;
  }
  return LOGO_RULES.front();
}

// The caller folds the text once and may test many needles; only the needle is folded here.
bool folded_contains(const std::string& folded_text, const std::string& needle) {
  return folded_text.find(casefold(needle)) != std::string::npos;
}

}  // namespace

Json LogoDetection::to_json() const {
  Json out = Json::object();
  out["code"] = code;
  out["confidence"] = confidence;
  out["reason"] = reason;
  return out;
}

bool _requires_marked_image(const std::string& category) {
  const std::string folded = casefold(category);
  for (const auto& keyword : NO_MARKED_CATEGORY_KEYWORDS) {
    if (folded_contains(folded, keyword)) return false;
  }
  return true;
}

LogoRule _expected_logo_rule(const std::string& category) {
  const std::string folded = casefold(category);
  // Tested first because this word contains the general trouser keyword in the loop below, which
  // would otherwise give it the other rule.
  if (folded_contains(folded, "牛仔裤")) return rule_by_code("TRVO0001F");
  for (const char* keyword : {"裤", "裙", "半身裙", "短裤", "长裤"}) {
    if (folded_contains(folded, keyword)) return rule_by_code("TRVO0006");
  }
  // Everything else lands here, including an empty category.
  return rule_by_code("TRVO0003");
}

std::optional<LogoRule> _logo_rule_from_code(const std::string& code) {
  const std::string folded = casefold(code);
  for (const auto& rule : LOGO_RULES) {
    if (casefold(rule.code) == folded) return rule;
  }
  return std::nullopt;
}

// Returns the table's spelling, whatever the case in the name, so the result can be compared
// directly with a rule's code.
std::string _logo_code_from_name(const std::string& name) {
  const std::string folded = casefold(name);
  for (const auto& rule : LOGO_RULES) {
    if (folded_contains(folded, rule.code)) return rule.code;
  }
  return {};
}

bool _is_rule_file(const fs::path& path, const LogoRule& rule) {
  const std::string stem = casefold(_name_stem(path_text(path.filename())));
  // The code must open the name, but the size may stand anywhere after folding:
  // "trvo0003-15mm35mm" matches, "new-trvo0003-15mm35mm" does not.
  return starts_with(stem, casefold(rule.code)) && folded_contains(stem, rule.size);
}

LogoChoice _choose_logo(const std::vector<fs::path>& candidates, const std::string& category,
                        const std::string& detected_code, const std::string& detected_reason) {
  if (candidates.empty()) return {std::nullopt, "未找到 TRVO 品牌标"};
  const LogoRule rule = _expected_logo_rule(category);
  std::vector<fs::path> preferred;
  for (const auto& candidate : candidates) {
    if (_is_rule_file(candidate, rule)) preferred.push_back(candidate);
  }
  // Exactly one match is required. The text returned with a chosen file is a notice and may be
  // empty; without a file it gives the reason.
  if (preferred.size() == 1) {
    std::string warning;
    if (candidates.size() > 1) {
      warning = "按品类规则使用 " + rule.label + " 商标: " + path_text(preferred.front().filename());
    }
    if (!detected_code.empty() && detected_code != rule.code) {
      const auto detected_rule = _logo_rule_from_code(detected_code);
      // A detected code outside the table is shown as it is, since it has no label.
      const std::string detected_label = detected_rule ? detected_rule->label : detected_code;
      if (!warning.empty()) warning += "；";
      warning += "P 图差分疑似贴了 " + detected_label + "，但品类规则要求 " + rule.label;
      if (!detected_reason.empty()) warning += "；" + detected_reason;
    }
    return {preferred.front(), warning};
  }
  if (preferred.size() > 1) {
    return {std::nullopt, rule.label + " 商标不唯一：" + rule.code + " " + rule.size + " 共 " +
                              std::to_string(preferred.size()) + " 个"};
  }
  return {std::nullopt, "未找到 " + rule.label + " 商标：需要 " + rule.code + " 且文件名包含 " + rule.size};
}

std::pair<std::string, std::string> _infer_logo_from_marked_pairs(const std::vector<fs::path>& fronts,
                                                                  const fs::path& photo_base,
                                                                  std::vector<std::string>& warnings,
                                                                  const ExactNameIndex* index) {
  bool examined = false;
  for (const auto& front : fronts) {
    const auto marked = _find_marked_for_front(photo_base, front, index);
    if (!marked) continue;
    examined = true;
    const LogoDetection detection = _detect_logo_from_marked_pair(front, *marked);
    // The first confident pair decides, and later fronts are not compared.
    if (detection.confident()) return {detection.code, detection.reason};
  }
  // Warns only if some pair was compared; with no marked images, the empty result is returned
  // silently.
  if (examined) warnings.push_back("P 图商标差分不够明确，已回退到品类规则");
  return {};
}

}  // namespace kelmar_sorter
