// The operator's whole desktop road on real files: a photo folder with fronts, marked fronts and
// backs, brand labels, style images behind a loopback server with expiring signed links, an index
// workbook made by openpyxl, the coordinator on loopback and the table behind the fake dws.
#pragma once

#include "bridge/bridge_fixture.hpp"

namespace kelmar_test {

struct RoadStyle {
  std::string record_id, spu, front, back;  // back empty: the photo folder has none
};

class RoadTest : public BridgeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The three styles: A1 and B2 complete, C3 without a back photo.
  static const std::vector<RoadStyle>& styles();
  fs::path photos() const { return dir() / "photos"; }
  fs::path logos() const { return dir() / "logos"; }
  fs::path out_root() const { return dir() / "out"; }
  fs::path workbook() const { return dir() / "index.xlsx"; }
  fs::path review_dir(const std::string& folder) const { return out_root() / folder / path_from_text("送审图"); }

  // Starts an operation through the text entry, expects it accepted and waits for its end.
  Json run(const std::string& name, const Json& args = Json::array());
  // Refresh, working folders, match: the state after matching.
  Json refresh_and_match();
  // ... then the selected workflow.
  Json through_workflow();

  // Everything a refusal must leave alone: the state (without logs), the cache folder's files and
  // their bytes, the workbook's bytes, the table's records and the output folders.
  Json fingerprint();

  // The rows the coordinator answers for the unfinished read.
  void answer_rows(const Json& rows);
  Json coordinator_rows_;

  std::unique_ptr<LoopbackHttpServer> style_server_;
  std::map<std::string, std::string> style_bytes_;
};

}  // namespace kelmar_test
