/*
 * Checks the classifier that asks a vision model which candidate photo shows the reverse of a
 * garment. A loopback HTTP server plays the model: a handler returns a prepared reply, and the
 * server keeps the requests so that a test can examine what was sent. The cases cover the
 * request's layout, the reading of the answer, failures, and the order in which from_settings
 * looks for its values. The last test feeds raw answer texts to _extract_json without a server.
 */
#include "kelmar_sorter/file_ops/vision.hpp"

#include <gtest/gtest.h>

#include "file_ops/photo_fixture.hpp"
#include "kelmar_sorter/support/environment.hpp"
#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::HttpExchange;
using kelmar_test::HttpReply;
using kelmar_test::LoopbackHttpServer;

// Sent as the bearer token and then searched for in error texts, so it must be a string that no
// message contains by chance.
const char* const kKey = "sk-secret-key-123";

// Wraps the text as a chat completion, where the model's words sit in choices[0].message.content.
// The text itself need not be valid JSON, which the failure cases rely on.
HttpReply chat_answer(const std::string& content) {
  Json body = {{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}};
  return HttpReply(200, body.dump());
}

class VisionTest : public kelmar_test::TempDirTest {
 protected:
  // The front is larger than the size limit for sending, so its reduction shows. Fifteen
  // candidates exceed the 12 that are sent at most. IMG_1.png is candidates_[0], and seeds 2 to 16
  // keep the candidates different from the front.
  void SetUp() override {
    TempDirTest::SetUp();
    front_ = kelmar_test::write_photo(dir() / "front.jpg", 1, 1200, 800);
    for (int i = 1; i <= 15; ++i)
      candidates_.push_back(kelmar_test::write_photo(dir() / ("IMG_" + std::to_string(i) + ".png"), i + 1));
  }
  SiliconFlowReverseClassifier classifier(const LoopbackHttpServer& server, int timeout = 5) {
    return SiliconFlowReverseClassifier(kKey, "test-model", server.base_url() + "/v1/chat/completions", timeout, 0.72);
  }
  fs::path front_;
  std::vector<fs::path> candidates_;
};

TEST_F(VisionTest, SendsTheRequestAndReadsFencedAnswers) {
  // The answer has text before the fence, a confidence given as a string and a padded reason; all
  // three must be coped with.
  LoopbackHttpServer server([](const HttpExchange&) {
    return chat_answer(
        "好的：\n```json\n{\"selected_index\": 2, \"confidence\": \"0.9\", \"reason\": \" 背面 \"}\n```");
  });
  auto model = classifier(server);
  const std::vector<fs::path> three(candidates_.begin(), candidates_.begin() + 3);
  const ReverseChoice choice = model.choose_reverse(front_, three, "AB 1", "");
  // The model counts from 1, so index 2 means the second candidate, candidates_[1].
  EXPECT_EQ(choice.selected, candidates_[1]);
  EXPECT_DOUBLE_EQ(choice.confidence, 0.9);
  EXPECT_EQ(choice.reason, "背面");
  EXPECT_EQ(choice.raw.at("selected_index"), 2);

  ASSERT_EQ(server.request_count(), 1u);
  const HttpExchange request = server.requests()[0];
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + kKey);
  const Json body = parse_json_text(request.body);
  EXPECT_EQ(body.at("model"), "test-model");
  EXPECT_EQ(body.at("temperature"), 0);
  EXPECT_EQ(body.at("max_tokens"), 220);
  EXPECT_EQ(body.at("stream"), false);
  const Json& content = body.at("messages")[0].at("content");
  // The instruction and the front make two parts, and each candidate adds a caption and a picture:
  // 2 + 2 × 3 = 8.
  ASSERT_EQ(content.size(), 2u + 2u * 3u);
  EXPECT_EQ(content[0].at("text"), _reverse_instruction("AB 1", ""));
  // An empty category is written into the instruction as unknown.
  EXPECT_NE(content[0].at("text").get<std::string>().find("品类：未知。"), std::string::npos);
  EXPECT_EQ(content[2].at("text"), "候选 1: IMG_1.png");
  const std::string url = content[1].at("image_url").at("url");
  ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
  // The front is reduced to fit 960 × 960: check with Pillow.
  const auto url_file = write("url.txt", url);
  const std::string size = kelmar_test::run_python(
      "import sys,base64,io\nfrom PIL import Image\ndata=open(sys.argv[1]).read().split(',')[1]\n"
      "im=Image.open(io.BytesIO(base64.b64decode(data)))\nprint(im.format, im.size[0], im.size[1], im.mode)",
      {path_text(url_file)});
  // 1200 × 800 is scaled by 960 / 1200 = 0.8, which gives 960 × 640 and keeps the proportions.
  EXPECT_EQ(size, "JPEG 960 640 RGB\n");
}

TEST_F(VisionTest, AnswersWithoutAUsableChoice) {
  struct Case {
    const char* title;
    std::string content;
    std::size_t candidates;
    std::string reason;
  };
  // None of these selects a photo. Index 13 exists among the 15 given but was not among the 12
  // sent. The index 2.0 is refused even though it equals a valid one, and 0.5 falls below the
  // threshold of 0.72. A reason from the model takes precedence over the built-in text.
  const Case cases[] = {
      {"null index keeps reason", R"({"selected_index": null, "confidence": 0.9, "reason": "看不到背面"})", 3,
       "看不到背面"},
      {"index beyond the 12 sent", R"({"selected_index": 13, "confidence": 0.99})", 15, "模型未选择背面图"},
      {"float index", R"({"selected_index": 2.0, "confidence": 0.99})", 3, "模型未选择背面图"},
      {"low confidence", R"({"selected_index": 2, "confidence": 0.5})", 3, "模型置信度低于 0.72"},
      {"low confidence with reason", R"({"selected_index": 2, "confidence": 0.5, "reason": "不确定"})", 3, "不确定"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    LoopbackHttpServer server([&](const HttpExchange&) { return chat_answer(c.content); });
    auto model = classifier(server);
    const std::vector<fs::path> given(candidates_.begin(), candidates_.begin() + static_cast<long>(c.candidates));
    const ReverseChoice choice = model.choose_reverse(front_, given, "X", "卫衣");
    EXPECT_FALSE(choice.selected);
    EXPECT_EQ(choice.reason, c.reason);
    const Json body = parse_json_text(server.requests().at(0).body);
    // With 15 candidates the count is 2 + 2 × 12 = 26 parts; with 3 it is 8.
    EXPECT_EQ(body.at("messages")[0].at("content").size(), 2u + 2u * std::min<std::size_t>(c.candidates, 12));
  }
}

TEST_F(VisionTest, FailuresAreErrorsWithoutTheKey) {
  struct Case {
    const char* title;
    HttpReply reply;
    int timeout;
  };
  // The first reply carries the key in its body, so an error that quoted the body unchanged would
  // fail the check. The last one is held back well beyond its timeout of 1.
  const Case cases[] = {
      {"server error echoing the key", HttpReply(500, std::string("bad key ") + kKey), 5},
      {"malformed answer", chat_answer("not json at all"), 5},
      {"array answer", chat_answer("[1, 2]"), 5},
      {"no choices", HttpReply(200, R"({"error": "x"})"), 5},
      {"slow past the timeout", HttpReply(200, "{}", 3000), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    LoopbackHttpServer server([&](const HttpExchange&) { return c.reply; });
    auto model = classifier(server, c.timeout);
    try {
      model.choose_reverse(front_, {candidates_[0]}, "X");
      ADD_FAILURE() << "expected an error";
    } catch (const std::exception& error) {
      // Any standard exception will do here; what matters is that its text does not contain the
      // key.
      EXPECT_EQ(std::string(error.what()).find(kKey), std::string::npos) << error.what();
    }
  }
  LoopbackHttpServer unused([](const HttpExchange&) { return HttpReply(500, ""); });
  auto model = classifier(unused);
  // Without candidates the answer is given locally. The server would reply with status 500, and
  // the request count confirms that it was not asked.
  const ReverseChoice empty = model.choose_reverse(front_, {}, "X");
  EXPECT_EQ(empty.reason, "没有候选图片");
  EXPECT_EQ(unused.request_count(), 0u);
  // U+3000 is the ideographic space, so a key counts as blank beyond the ASCII whitespace too.
  EXPECT_THROW(SiliconFlowReverseClassifier(" \u3000", "m", "e", 1, 0.5), InvalidValueError);
  try {
    SiliconFlowReverseClassifier("  ", "m", "e", 1, 0.5);
  } catch (const InvalidValueError& error) {
    EXPECT_STREQ(error.what(), "视觉模型 API key 为空");
  }
}

TEST_F(VisionTest, FromSettingsReadsEnvironmentThenSettingsThenFile) {
  AppSettings settings;
  settings.vision_config =
      write("vision.json",
            R"({"api_key": " file-key ", "endpoint": "http://file/ep", "branding_side_verifier_model": "file-model"})");
  settings.vision_model = "";
  settings.vision_endpoint = "";
  // The environment outranks the settings and the file, so values left in the shell that runs the
  // tests would change the results below.
  kelmar_sorter::unset_environment_variable("SILICONFLOW_API_KEY");
  kelmar_sorter::unset_environment_variable("SILICONFLOW_REVERSE_MODEL");
  kelmar_sorter::unset_environment_variable("SILICONFLOW_REVERSE_ENDPOINT");
  auto model = from_settings(settings);
  ASSERT_TRUE(model);
  // With the environment unset and the settings empty, both values come from the file.
  EXPECT_EQ(model->model(), "file-model");
  EXPECT_EQ(model->endpoint(), "http://file/ep");
  // Each value is looked up on its own: the model now comes from the environment, trimmed, while
  // the endpoint comes from the settings, ahead of the file.
  kelmar_sorter::set_environment_variable("SILICONFLOW_REVERSE_MODEL", " env-model ");
  settings.vision_endpoint = "http://settings/ep";
  model = from_settings(settings);
  EXPECT_EQ(model->model(), "env-model");
  EXPECT_EQ(model->endpoint(), "http://settings/ep");
  // The environment belongs to the whole process, so the variable must not remain set for later
  // tests.
  kelmar_sorter::unset_environment_variable("SILICONFLOW_REVERSE_MODEL");
  settings.vision_enabled = false;
  EXPECT_FALSE(from_settings(settings));
  settings.vision_enabled = true;
  settings.vision_config = write("vision.json", "[]");
  // A file holding no object and a missing file both give no classifier, but text that does not
  // parse is an error.
  EXPECT_FALSE(from_settings(settings));
  settings.vision_config = write("vision.json", "{broken");
  EXPECT_THROW(from_settings(settings), InvalidValueError);
  settings.vision_config = dir() / "missing.json";
  EXPECT_FALSE(from_settings(settings));
}

TEST(VisionAnswerTest, ExtractsTheObject) {
  // The fence's language tag may be in capitals and stand directly against the object, with no
  // line break.
  EXPECT_EQ(_extract_json("```JSON{\"a\":1}```"), (Json{{"a", 1}}));
  // The outer object must come back whole; stopping at the first closing brace would cut the
  // nested one short.
  EXPECT_EQ(_extract_json("答案 {\"a\": {\"b\": 2}} 完"), (Json{{"a", Json{{"b", 2}}}}));
  // A quoted string is valid JSON but not an object, so it is refused like plain text.
  EXPECT_THROW(_extract_json("\"text\""), InvalidValueError);
  EXPECT_THROW(_extract_json("no json"), InvalidValueError);
}

}  // namespace
}  // namespace kelmar_sorter
