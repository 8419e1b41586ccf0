/*
 * Sends a front picture and a numbered list of candidates to a vision model in one chat request
 * and turns its JSON answer into the chosen path, or into no path with a reason. Failed requests,
 * error statuses and malformed replies throw, while an undecided, out-of-range or low-confidence
 * answer is a normal result without a path. Candidates are numbered from 1 in the request and
 * mapped back to list positions at the end. The factory at the bottom gathers key, model and
 * endpoint from environment, settings and config file, and returns null when the feature is off or
 * has no key.
 */
#include "kelmar_sorter/file_ops/vision.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "kelmar_sorter/planning/models.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "kelmar_sorter/support/unicode_text.hpp"

namespace kelmar_sorter {
namespace {

const char* const kDefaultReverseModel = "Qwen/Qwen3-VL-30B-A3B-Instruct";

// An unset variable and one holding only blanks both give empty text, which callers take as the
// signal to try the next source.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? trim(value) : "";
}

std::string file_text(const Json& config, const char* key) {
  return config.contains(key) ? trim(json_as_text(config.at(key))) : "";
}

Json text_item(const std::string& text) {
  return Json{{"type", "text"}, {"text", text}};
}

Json image_item(const std::string& url) {
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
}

std::string two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Numbers and numeric texts; absent, null and other empty values count as 0.
double confidence_value(const Json& answer) {
  if (!answer.contains("confidence")) return 0.0;
  const Json& value = answer.at("confidence");
  if (value.is_number()) return value.get<double>();
  // A JSON boolean is not a number to the check above, so true and false are mapped to 1 and 0
  // here.
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_null()) return 0.0;
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (value.get<std::string>().empty()) return 0.0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "0.8" gives 0.8, while "0.8 high" stops at the blank and
    // throws.
    if (!text.empty() && end == text.c_str() + text.size()) return parsed;
    throw InvalidValueError("视觉模型返回的 confidence 不是数字: " + value.get<std::string>());
  }
  if ((value.is_array() || value.is_object()) && value.empty()) return 0.0;
  throw InvalidValueError("视觉模型返回的 confidence 不是数字: " + value.dump());
}

std::string redact(std::string text, const std::string& secret) {
  // An empty secret would match at every position and the loop would insert asterisks without end.
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace

SiliconFlowReverseClassifier::SiliconFlowReverseClassifier(std::string api_key, std::string model, std::string endpoint,
                                                           int timeout_seconds, double min_confidence)
    : api_key_(trim(api_key)),
      model_(std::move(model)),
      endpoint_(std::move(endpoint)),
      timeout_seconds_(timeout_seconds),
      min_confidence_(min_confidence) {
  // The check looks at the trimmed member, so a key made only of blanks is refused too.
  if (api_key_.empty()) throw InvalidValueError("视觉模型 API key 为空");
}

// The three keys named in the prompt are the ones choose_reverse reads from the answer, so a
// renamed key must change in both places.
std::string _reverse_instruction(const std::string& spu, const std::string& category) {
  return std::string(
             "你是服装图片审核助手。第一张图是该款商品的正面参考图。后面的候选图中，请找出最像同一件衣服背面的图片。只"
             "返回 JSON：") +
         R"({"selected_index":数字或null,"confidence":0到1,"reason":"简短中文理由"})" +
         "。如果没有明显背面图，selected_index 返回 null。款号：" + spu + "；品类：" +
         (category.empty() ? "未知" : category) + "。";
}

Json _extract_json(const std::string& answer) {
  std::string text = trim(answer);
  // Models often wrap JSON in a code fence. Stripping the backticks from both ends leaves the
  // language tag in front, which is then dropped in any letter case. An answer of nothing but
  // backticks becomes empty text.
  if (text.starts_with("```")) {
    const auto first = text.find_first_not_of('`');
    const auto last = text.find_last_not_of('`');
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    if (text.size() >= 4 && to_lower(text.substr(0, 4)) == "json") text = text.substr(4);
  }
  // Cutting from the first opening to the last closing brace drops prose around the object:
  // "Answer: {...} done" keeps only the braces and their content. Without such a span the text
  // goes to the parser whole.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close > open)
    text = text.substr(open, close - open + 1);
  Json parsed = parse_json_text(text, "视觉模型回答");
  if (!parsed.is_object()) throw InvalidValueError("视觉模型没有返回 JSON 对象");
  return parsed;
}

ReverseChoice SiliconFlowReverseClassifier::choose_reverse(const fs::path& front_image,
                                                           const std::vector<fs::path>& candidates,
                                                           const std::string& spu, const std::string& category) {
  // With nothing to choose from, no request is sent.
  if (candidates.empty()) return ReverseChoice{std::nullopt, 0.0, "没有候选图片", Json::object()};
  // The index check below uses this shortened list, so a number beyond the candidates actually
  // sent is never accepted.
  const std::vector<fs::path> limited(candidates.begin(),
                                      candidates.begin() + std::min(candidates.size(), REVERSE_MODEL_MAX_CANDIDATES));
  Json content = Json::array();
  content.push_back(text_item(_reverse_instruction(spu, category)));
  content.push_back(image_item(_image_data_url(front_image)));
  for (std::size_t i = 0; i < limited.size(); ++i) {
    // Each picture is preceded by its number, because the model can only answer with a number that
    // it was shown.
    content.push_back(text_item("候选 " + std::to_string(i + 1) + ": " + path_text(limited[i].filename())));
    content.push_back(image_item(_image_data_url(limited[i])));
  }
  Json body = Json::object();
  body["model"] = model_;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
  body["temperature"] = 0;
  body["max_tokens"] = 220;
  // The reply is parsed as one JSON document below, which a streamed response would not be.
  body["stream"] = false;

  HttpResponse response;
  try {
    response = http_post_json(endpoint_, body.dump(), {}, timeout_seconds_, {{"Authorization", "Bearer " + api_key_}});
  } catch (const HttpError& error) {
    // The error text could repeat the request's authorization header, so the key is masked before
    // the message travels on; the type stays HttpError for callers that tell it apart.
    throw HttpError(redact(std::string("视觉模型请求失败: ") + error.what(), api_key_));
  }
  if (!response.ok()) {
    // Only the first 300 bytes of the body are quoted. That cut can split a multi-byte character,
    // hence the replacing decode.
    throw RuntimeError(redact("视觉模型请求失败: HTTP " + std::to_string(response.status) + " " +
                                  decode_utf8_replace(response.body.substr(0, 300)),
                              api_key_));
  }
  const Json reply = parse_json_text(response.body, "视觉模型响应");
  if (!reply.is_object() || !reply.contains("choices") || !reply.at("choices").is_array() ||
      reply.at("choices").empty()) {
    throw RuntimeError("视觉模型响应缺少 choices");
  }
  const Json& first = reply.at("choices").at(0);
  if (!first.is_object() || !first.contains("message") || !first.at("message").is_object() ||
      !first.at("message").contains("content")) {
    throw RuntimeError("视觉模型响应缺少 message.content");
  }
  const Json answer = _extract_json(json_as_text(first.at("message").at("content")));
  // A missing key becomes a null value and so takes the same path as an explicit null.
  const Json raw_index = answer.contains("selected_index") ? answer.at("selected_index") : Json();
  // Confidence is read before the index is judged, so an unusable value throws even when the model
  // selected nothing.
  const double confidence = confidence_value(answer);
  const std::string reason = answer.contains("reason") ? trim(json_as_text(answer.at("reason"))) : "";

  const bool integer = raw_index.is_number_integer();
  const long long index = integer ? raw_index.get<long long>() : 0;
  // Only a JSON integer from 1 to the number sent counts. With three candidates, 0, 4, 2.0 and the
  // text "2" all mean no choice.
  if (!integer || index < 1 || index > static_cast<long long>(limited.size())) {
    return ReverseChoice{std::nullopt, confidence, reason.empty() ? "模型未选择背面图" : reason, answer};
  }
  // A confidence equal to the minimum is accepted. The model's own reason is preferred, and the
  // threshold text, such as 0.70 for 0.7, appears only when it gave none.
  if (confidence < min_confidence_) {
    return ReverseChoice{std::nullopt, confidence,
                         reason.empty() ? "模型置信度低于 " + two_decimals(min_confidence_) : reason, answer};
  }
  // Answer 1 stands for limited[0].
  return ReverseChoice{limited[static_cast<std::size_t>(index - 1)], confidence, reason, answer};
}

std::unique_ptr<SiliconFlowReverseClassifier> from_settings(const AppSettings& settings) {
  if (!settings.vision_enabled) return nullptr;
  Json config = Json::object();
  std::error_code ec;
  // The config file is optional: an empty path, an absent file or JSON that is not an object
  // leaves config empty, and the other sources still apply.
  if (!settings.vision_config.empty() && fs::is_regular_file(settings.vision_config, ec)) {
    const Json loaded = parse_json_text(read_file_bytes(settings.vision_config), path_text(settings.vision_config));
    if (loaded.is_object()) config = loaded;
  }
  // The environment wins over the config file. Returning null for a missing key keeps the
  // constructor from throwing on it.
  std::string api_key = env_text("SILICONFLOW_API_KEY");
  if (api_key.empty()) api_key = file_text(config, "api_key");
  if (api_key.empty()) return nullptr;
  // The first non-empty source wins: environment, then settings, then config file, then the
  // built-in model. The endpoint follows the same first three steps.
  std::string model = env_text("SILICONFLOW_REVERSE_MODEL");
  if (model.empty()) model = settings.vision_model;
  if (model.empty()) model = file_text(config, "branding_side_verifier_model");
  if (model.empty()) model = kDefaultReverseModel;
  std::string endpoint = env_text("SILICONFLOW_REVERSE_ENDPOINT");
  if (endpoint.empty()) endpoint = settings.vision_endpoint;
  if (endpoint.empty()) endpoint = file_text(config, "endpoint");
  return std::make_unique<SiliconFlowReverseClassifier>(api_key, model, endpoint, settings.vision_timeout_seconds,
                                                        settings.vision_min_confidence);
}

}  // namespace kelmar_sorter
