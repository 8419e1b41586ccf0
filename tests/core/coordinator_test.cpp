/*
 * Checks how the coordinator's snapshot is fetched, from the queue.env file up to the `snapshot`
 * subcommand. The tests write an env file that names a loopback server, build a reader from it and
 * compare both the requests the server saw and the data or error that came back. The token's path
 * gets special care: it is sent only when set, stays with the coordinator across redirects and
 * does not show up in the tested error texts. The last test runs the built program and looks at
 * its output, its exit status and the saved file.
 */
#include "kelmar_sorter/dingtalk/coordinator.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/support/http.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

using kelmar_test::HttpExchange;
using kelmar_test::HttpReply;
using kelmar_test::LoopbackHttpServer;

class CoordinatorTest : public kelmar_test::TempDirTest {
 protected:
  // The address is written raw, so a test can add quotes or slashes. The token is passed as a
  // whole line, which allows a blank one. Each call overwrites the same queue.env.
  fs::path env_file(const std::string& url, const std::string& token_line = "RAZUZ_QUEUE_TOKEN=secret-token\n") {
    return write("queue.env", "# comment\n\nRAZUZ_COORDINATOR_URL=" + url + "\n" + token_line);
  }
};

TEST_F(CoordinatorTest, EnvFileRules) {
  // One line for each rule: comments and lines without "=" are skipped, blanks and a carriage
  // return are trimmed, and quotes are stripped in layers, so "'quoted'" ends as quoted.
  const auto path =
      write("q.env", "\xEF\xBB\xBFKEY=1\n  # c\nnot a pair\nA = \"'quoted'\"  \r\nA2=\"\"x\"\"\nB= v=w \nB=later\n");
  const auto values = read_env_file(path);
  EXPECT_EQ(values.count("KEY"), 0u);  // the byte-order mark stays part of the first key
  EXPECT_EQ(values.at("\xEF\xBB\xBFKEY"), "1");
  EXPECT_EQ(values.at("A"), "quoted");
  EXPECT_EQ(values.at("A2"), "x");
  // When a key is repeated, its last line wins.
  EXPECT_EQ(values.at("B"), "later");
  // A missing file gives an empty map, not an error; the reader then fails for want of an address,
  // as a later test shows.
  EXPECT_TRUE(read_env_file(dir() / "missing.env").empty());
}

TEST_F(CoordinatorTest, ExtractSnapshotSteps) {
  // "data" wins over "rows" beside it, and snapshot, sheet and data are opened one after the
  // other. A snapshot inside data stays wrapped, and one that is no object is left where it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"rows": [1], "data": {"rows": [2]}})", R"({"rows":[2]})"},
      {R"({"snapshot": {"sheet": {"data": {"rows": [3]}}}})", R"({"rows":[3]})"},
      {R"({"data": {"snapshot": {"rows": [4]}}})", R"({"snapshot":{"rows":[4]}})"},
      {R"({"snapshot": [1], "rows": []})", R"({"rows":[],"snapshot":[1]})"},
  };
  for (const auto& [payload, expected] : cases) {
    SCOPED_TRACE(payload);
    // The canonical text sorts the keys, which is why rows comes before snapshot in the last case.
    EXPECT_EQ(json_dumps_canonical(_extract_snapshot(Json::parse(payload))), expected);
  }
}

TEST_F(CoordinatorTest, ReadsBothEndpointsWithTokenOnlyWhenSet) {
  LoopbackHttpServer server([](const HttpExchange&) { return HttpReply(200, R"({"snapshot": {"rows": []}})"); });
  // The address is given in quotes and with two slashes at its end; both must go, or the request
  // targets below would start with extra slashes.
  const CoordinatorSnapshotReader reader(env_file("\"" + server.base_url() + "//\""));
  EXPECT_EQ(reader.base_url(), server.base_url());
  reader.read();
  reader.read_unfinished("款号", "style image", "品类", {"平铺图路径", "路径"});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/worker/data/snapshot");
  EXPECT_EQ(requests[0].headers.at("x-razuz-queue-token"), "secret-token");
  // Names are sent as percent-encoded UTF-8 with a blank as "+". The path fields travel as one
  // value, joined by a comma that is itself encoded as %2C.
  EXPECT_EQ(requests[1].target,
            "/api/worker/data/unfinished-style?spu_field=%E6%AC%BE%E5%8F%B7&style_image_field=style+image&"
            "category_field=%E5%93%81%E7%B1%BB&path_fields=%E5%B9%B3%E9%93%BA%E5%9B%BE%E8%B7%AF%E5%BE%84%2C%E8%B7%AF%"
            "E5%BE%84");

  // A token of nothing but blanks counts as none, and the header is then left out rather than sent
  // empty.
  const CoordinatorSnapshotReader no_token(env_file(server.base_url(), "RAZUZ_QUEUE_TOKEN=  \n"));
  no_token.read();
  EXPECT_EQ(server.requests().back().headers.count("x-razuz-queue-token"), 0u);
}

// A coordinator that redirects to another host (here a second loopback address) must not hand
// that host the queue token; the same holds for every credential the HTTP client carries.
TEST_F(CoordinatorTest, TheTokenStaysWithTheCoordinatorAcrossRedirects) {
  LoopbackHttpServer stranger([](const HttpExchange&) { return HttpReply(200, R"({"snapshot": {"rows": []}})"); },
                              "127.0.0.2");
  // The read passes through /api/worker/data/snapshot, then /home/api/worker/data/snapshot, then
  // /elsewhere on the other host: two requests here, one there.
  LoopbackHttpServer coordinator([&](const HttpExchange& request) {
    HttpReply reply(302, "");
    // The first hop stays at home, the second leaves.
    reply.headers = {{"Location", request.target.find("/home") == 0 ? stranger.base_url() + "/elsewhere"
                                                                    : std::string("/home") + request.target}};
    return reply;
  });
  const CoordinatorSnapshotReader reader(env_file(coordinator.base_url()));
  reader.read();
  const auto home = coordinator.requests();
  ASSERT_EQ(home.size(), 2u);
  for (const auto& request : home) EXPECT_EQ(request.headers.at("x-razuz-queue-token"), "secret-token");
  const auto away = stranger.requests();
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(away[0].target, "/elsewhere");
  EXPECT_EQ(away[0].headers.count("x-razuz-queue-token"), 0u);

  // The vision service's key follows the same rule.
  HttpRequest request;
  request.url = coordinator.base_url() + "/x";
  request.headers = {{"Accept", "application/json"}};
  // Credentials are kept apart from the ordinary headers because only they are dropped when a
  // redirect leaves the host; Accept goes along.
  request.credentials = {{"Authorization", "Bearer k"}};
  EXPECT_EQ(http_fetch(request).status, 200);
  const auto last = stranger.requests().back();
  EXPECT_EQ(last.headers.count("authorization"), 0u);
  EXPECT_EQ(last.headers.at("accept"), "application/json");
  EXPECT_EQ(coordinator.requests().back().headers.at("authorization"), "Bearer k");
}

TEST_F(CoordinatorTest, FailuresCarryTheirTexts) {
  struct Case {
    HttpReply reply;
    std::string full;
    std::string unfinished;
  };
  // A bad byte in an error body is shown as the replacement character, but inside a JSON answer it
  // makes the read fail. Texts ending in a colon leave open the parser's own words after it.
  const std::vector<Case> cases = {
      {HttpReply(503, "busy \xff"), "读取钉钉协调快照失败: HTTP 503 busy \xEF\xBF\xBD",
       "lightweight unfinished read failed: HTTP 503 busy \xEF\xBF\xBD"},
      {HttpReply(200, "[1, 2]"), "协调服务返回的不是 JSON 对象",
       "lightweight unfinished read returned non-object JSON"},
      {HttpReply(200, "not json"), "读取钉钉协调快照失败: ", "lightweight unfinished read failed: "},
      {HttpReply(200, "{\"a\": \"\xff\"}"), "读取钉钉协调快照失败: ", "lightweight unfinished read failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    LoopbackHttpServer server([&](const HttpExchange&) { return c.reply; });
    const CoordinatorSnapshotReader reader(env_file(server.base_url()));
    // Both reads meet the same reply, since each has its own wording for the same failure.
    for (bool unfinished : {false, true}) {
      try {
        unfinished ? reader.read_unfinished("a", "b", "c", {"d"}) : reader.read();
        ADD_FAILURE() << "no error";
      } catch (const RuntimeError& error) {
        const std::string& expected = unfinished ? c.unfinished : c.full;
        EXPECT_EQ(std::string(error.what()).substr(0, expected.size()), expected);
        // The env file does hold this token, so the check would notice if an error text quoted it.
        EXPECT_EQ(std::string(error.what()).find("secret-token"), std::string::npos);
      }
    }
  }
}

TEST_F(CoordinatorTest, InvalidBaseUrlAndTimeouts) {
  // A wrong scheme, an empty address and a host without a scheme are all refused when the reader
  // is built, before any request.
  for (const std::string& url : {std::string("ftp://x"), std::string(""), std::string("localhost:80")}) {
    SCOPED_TRACE(url);
    try {
      CoordinatorSnapshotReader reader(env_file(url));
      ADD_FAILURE();
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), "queue.env 中缺少有效的 RAZUZ_COORDINATOR_URL");
    }
  }
  EXPECT_THROW(CoordinatorSnapshotReader(dir() / "missing.env"), InvalidValueError);

  LoopbackHttpServer slow([](const HttpExchange&) { return HttpReply(200, "{}", 3000); });
  // The reader gives up after 0.5 seconds while the reply is held back for 3000 milliseconds.
  // Ending in under 3 seconds proves that the timeout, not the late reply, ended the read.
  const CoordinatorSnapshotReader reader(env_file(slow.base_url()), 0.5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(reader.read(), RuntimeError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The `snapshot` subcommand as a user runs it.
TEST_F(CoordinatorTest, SnapshotCommand) {
  LoopbackHttpServer server([](const HttpExchange& request) {
    if (request.target != "/api/worker/data/snapshot") return HttpReply(404, "nope");
    // The empty rows list is passed over in favour of items, whose three entries give the count of
    // 3 in the output; the bare number is counted too.
    return HttpReply(200, R"({"data": {"source_name": "目录", "rows": [], "items": [{"a": 1}, {"b": 2}, 3]}})");
  });
  const fs::path env = env_file(server.base_url());
  const fs::path config =
      write("config.ini", "[paths]\nrazuz_python_app = .\nrazuz_config = .\nqueue_env = " + env.string() +
                              "\nlocal_index = i.xlsx\naudit_root = audit\n");
  // The program runs inside the test folder, so the relative output path is resolved there and
  // printed back just as it was given.
  const auto result = kelmar_test::run_program(
      {"--cli", "snapshot", "--output", "out/snap.json", "--config", config.string()}, {}, dir());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "{\n  \"output\": \"out/snap.json\",\n  \"rows\": 3,\n  \"source_name\": \"目录\",\n"
            "  \"saved_at\": null\n}\n");
  const std::string saved = kelmar_test::read_text(dir() / "out/snap.json");
  // The saved file starts with the content of data, without its wrapper and with the keys in the
  // order the server sent them.
  EXPECT_EQ(saved.rfind("{\n  \"source_name\": \"目录\"", 0), 0u);
  EXPECT_NE(saved.back(), '\n');

  LoopbackHttpServer failing([](const HttpExchange&) { return HttpReply(500, "down"); });
  // The configuration still names this same queue.env, so rewriting it is enough to send the next
  // run to the failing server.
  write("queue.env", "RAZUZ_COORDINATOR_URL=" + failing.base_url() + "\n");
  const auto failed = kelmar_test::run_program(
      {"--cli", "snapshot", "--config", config.string(), "--output", (dir() / "fail/snap.json").string()});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "读取钉钉协调快照失败: HTTP 500 down\n");
  // The output folder must not be created before the read has succeeded.
  EXPECT_FALSE(fs::exists(dir() / "fail"));
}

}  // namespace
}  // namespace kelmar_sorter
