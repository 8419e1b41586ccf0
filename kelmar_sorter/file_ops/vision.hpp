// The optional vision classifier that picks, among candidate photos, the back of the garment in
// a front photo: one chat-completions request per question to an OpenAI-style service. The
// classifier keeps no state between calls; each call blocks its caller's thread. The API key is
// sent only in the Authorization header: it never enters a message, a log line or a file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelmar_sorter/settings/settings.hpp"
#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

namespace fs = std::filesystem;

struct ReverseChoice {
  std::optional<fs::path> selected;
  double confidence = 0.0;
  std::string reason;
  Json raw = Json::object();
};

class ReverseImageClassifier {
 public:
  virtual ~ReverseImageClassifier() = default;
  virtual ReverseChoice choose_reverse(const fs::path& front_image, const std::vector<fs::path>& candidates,
                                       const std::string& spu, const std::string& category = "") = 0;
};

inline constexpr std::size_t REVERSE_MODEL_MAX_CANDIDATES = 12;

class SiliconFlowReverseClassifier : public ReverseImageClassifier {
 public:
  // An API key that is empty after trimming is InvalidValueError "视觉模型 API key 为空".
  SiliconFlowReverseClassifier(std::string api_key, std::string model, std::string endpoint, int timeout_seconds,
                               double min_confidence);
  ReverseChoice choose_reverse(const fs::path& front_image, const std::vector<fs::path>& candidates,
                               const std::string& spu, const std::string& category = "") override;

  const std::string& model() const { return model_; }
  const std::string& endpoint() const { return endpoint_; }
  int timeout_seconds() const { return timeout_seconds_; }
  double min_confidence() const { return min_confidence_; }

 private:
  std::string api_key_;
  std::string model_;
  std::string endpoint_;
  int timeout_seconds_;
  double min_confidence_;
};

// A classifier from the settings, the vision configuration file and the environment, or none
// when vision is disabled or no API key is configured.
std::unique_ptr<SiliconFlowReverseClassifier> from_settings(const AppSettings& settings);

// The instruction text sent before the images.
std::string _reverse_instruction(const std::string& spu, const std::string& category);
// The JSON object inside a model answer (fences and surrounding text removed).
Json _extract_json(const std::string& text);
// "data:image/jpeg;base64,..." of the image reduced to fit 960 × 960, JPEG quality 86.
std::string _image_data_url(const fs::path& path);

}  // namespace kelmar_sorter
