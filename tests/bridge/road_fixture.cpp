/*
 * Sets up the photos, the image server, the product rows and the index workbook that the road and
 * refusal tests share, then drives the bridge through its first stages. Each style's front photo
 * is also the picture its signed link serves, so matching can prove the pair by equal bytes. The
 * same products go to the coordinator as rows and to the table as records. The stage helpers build
 * on one another, each starting an operation and waiting for its end, and the fingerprint gathers
 * state, files and records into one value for comparison before and after a call.
 */
#include "bridge/road_fixture.hpp"

#include "file_ops/photo_fixture.hpp"
#include "index_workbook/workbook_fixtures.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/hashing.hpp"
#include "pipeline/pipeline_fixture.hpp"

namespace kelmar_test {

namespace {

// A missing root adds no entries, where the iterator would throw. Files are recorded by hash, so a
// change of content shows even when name and size stay the same; the label keeps equal names from
// two trees apart.
void add_tree(const fs::path& root, const std::string& label, Json& out) {
  if (!fs::exists(root)) return;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = label + "/" + path_text(fs::relative(entry.path(), root));
    out[name] =
        entry.is_regular_file() ? kelmar_sorter::sha256_hex(kelmar_sorter::read_file_bytes(entry.path())) : "dir";
  }
}

}  // namespace

// The order counts: the workbook already holds a row numbered 1, and the tests expect the folders
// 2-A1, 3-B2 and 4-C3.
const std::vector<RoadStyle>& RoadTest::styles() {
  static const std::vector<RoadStyle> list = {{"recA1", "A1", "dayA/IMG_0101.jpg", "dayA/IMG_0102.jpg"},
                                              {"recB2", "B2", "dayB/IMG_0201.jpg", "dayB/IMG_0202.jpg"},
                                              {"recC3", "C3", "dayC/IMG_0301.jpg", ""}};
  return list;
}

void RoadTest::SetUp() {
  BridgeTest::SetUp();
  // Every picture gets a seed of its own: 11 to 13 for A1, 14 to 16 for B2, 17 and 18 for C3,
  // which has no back, then 19 and 20 below.
  int seed = 10;
  for (const auto& style : styles()) {
    const fs::path front = write_photo(photos() / style.front, ++seed, 48, 64);
    fs::path marked = front;
    marked.replace_filename(path_text(front.stem()) + "-p.jpg");
    write_photo(marked, ++seed, 48, 64);
    if (!style.back.empty()) write_photo(photos() / style.back, ++seed, 48, 64);
    // Kept for the server to send out and for the tests to compare with; the marked copy has
    // another seed and must not be the one matched.
    style_bytes_[style.spu] = kelmar_sorter::read_file_bytes(front);
  }
  write_photo(photos() / "dayD/IMG_0900.jpg", ++seed, 48, 64);  // a photo nothing uses
  write_photo(logos() / "TRVO0003-15mm35mm.png", ++seed);
  // Signed links that expire: a link past its time is refused like the real storage does.
  style_server_ = std::make_unique<LoopbackHttpServer>([this](const HttpExchange& exchange) {
    const auto expires = exchange.target.find("Expires=");
    // Skips the eight characters of "Expires="; stoll then stops at the "&" before the signature.
    // A link without the field is refused like an expired one.
    if (expires == std::string::npos || std::stoll(exchange.target.substr(expires + 8)) < unix_now()) {
      return HttpReply(403, "expired");
    }
    const auto slash = exchange.target.rfind('/');
    // For /img/A1.jpg the last slash is at 4 and the dot at 7, so two characters from 5 on give
    // A1. The query must hold no slash, since rfind would find that one.
    const std::string spu = exchange.target.substr(slash + 1, exchange.target.find('.', slash) - slash - 1);
    const auto found = style_bytes_.find(spu);
    if (found == style_bytes_.end()) return HttpReply(404, "missing");
    HttpReply reply(200, found->second);
    reply.headers.push_back({"Content-Type", "image/jpeg"});
    return reply;
  });
  Json rows = Json::array();
  Json records = Json::object();
  for (const auto& style : styles()) {
    // The link needs the server's address, so the server has to be running before the rows are
    // built. It stays valid for an hour.
    const std::string url = style_server_->base_url() + "/img/" + style.spu +
                            ".jpg?Expires=" + std::to_string(unix_now() + 3600) + "&Signature=s" + style.spu;
    const Json image = Json::array({Json{{"filename", style.spu + ".jpg"}, {"url", url}}});
    rows.push_back(Json{{"recordId", style.record_id}, {"款号", style.spu}, {"品类", "卫衣"}, {"款式图", image}});
    records[style.record_id] = Json{{"款号", style.spu}, {"品类", "卫衣"}, {"款式图", image}};
  }
  set_records(records);
  answer_rows(rows);
  // The workbook names the default output root in column J; the operator sets no root of their own.
  make_workbook(
      workbook(),
      Json{{"sheets",
            Json::array({Json{{"name", "Sheet1"},
                              {"rows", Json::array({Json::array({"序号", "款号", "图片", "品类"}),
                                                    Json::array({1, "OLD", "o.jpg", "裤", nullptr, nullptr, nullptr,
                                                                 nullptr, nullptr, path_text(out_root())})})}}})}});
}

void RoadTest::answer_rows(const Json& rows) {
  coordinator_rows_ = rows;
  coordinator_answer(
      "unfinished-style",
      HttpReply(200, Json{{"rows", rows}, {"source_name", "Orvik商品表"}, {"saved_at", "2025-03-01T09:00:00"}}.dump()));
}

void RoadTest::TearDown() {
  // The base goes first, while the image server still answers; the other way round, links would go
  // dead before the base has finished.
  BridgeTest::TearDown();
  style_server_.reset();
}

// Only for operations that answer "started"; validate_current and the like return their result at
// once and would fail the comparison. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
Json RoadTest::run(const std::string& name, const Json& args) {
  const Json answer = call(name, args);
  EXPECT_EQ(answer, Json({{"ok", true}, {"message", "操作已开始"}, {"started", true}, {"operation", name}})) << name;
  const Json s = wait_idle();
  EXPECT_EQ(s["error"], "") << name;
  return s;
}

// The order is forced by the bridge: match_catalog refuses without a catalog and again without a
// photo folder.
Json RoadTest::refresh_and_match() {
  make_bridge(false, write_config("[writeback]\nallowed_fields = 平铺图路径\n"));
  run("refresh_catalog");
  EXPECT_TRUE(call("save_paths",
                   Json::array({Json{{"photo_root", path_text(photos())}, {"logo_root", path_text(logos())}}}))["ok"]);
  return run("match_catalog");
}

Json RoadTest::through_workflow() {
  refresh_and_match();
  return run("start_selected_workflow");
}

Json RoadTest::fingerprint() {
  Json s = state();
  s.erase("logs");
  s.erase("local_index_binding");  // reads the clock-free binding file; compared through the files below
  Json files = Json::object();
  add_tree(audit(), "audit", files);
  add_tree(out_root(), "out", files);
  // A missing workbook leaves its key out, so a file that appears or vanishes shows up as a
  // difference too.
  if (fs::exists(workbook()))
    files["index.xlsx"] = kelmar_sorter::sha256_hex(kelmar_sorter::read_file_bytes(workbook()));
  Json t = table();
  return Json{{"state", s}, {"files", files}, {"records", t["records"]}};
}

}  // namespace kelmar_test
