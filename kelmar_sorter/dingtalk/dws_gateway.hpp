// The gateway over the `dws` command-line tool, which acts with the signed-in user's DingTalk
// rights. It works in field ids: the table's field list is loaded once per gateway and names are
// translated both ways. One thread at a time; commands block the caller up to the timeout.
#pragma once

#include <filesystem>
#include <map>
#include <optional>

#include "kelmar_sorter/dingtalk/gateway.hpp"
#include "kelmar_sorter/dingtalk/razuz_client.hpp"

namespace kelmar_sorter {

// KELMAR_DWS_TIMEOUT_SECONDS as a real number (45 when unset or unparsable), clamped to 5..300.
double dws_timeout_from_environment();

class DwsAitableGateway : public DingTalkGateway {
 public:
  DwsAitableGateway(const std::filesystem::path& python_app, const std::filesystem::path& config_file,
                    std::optional<double> timeout_seconds = std::nullopt);

  Json read_record(const std::string& record_id) override;
  std::map<std::string, Json> read_records(const std::vector<std::string>& record_ids) override;
  void update_record(const std::string& record_id, const Json& fields) override;
  void update_records(const std::vector<RecordChange>& changes) override;
  Json read_unfinished_snapshot(const std::string& spu_field, const std::string& style_image_field,
                                const std::string& category_field,
                                const std::vector<std::string>& path_field_candidates) override;

  double timeout_seconds() const { return timeout_seconds_; }

 private:
  void load_ids();
  void load_fields();
  // Runs dws with `args` + "--format json" and returns the checked result object.
  Json run(const std::vector<std::string>& args);
  Json row_from_cells(const Json& cells) const;

  RazuzClientProcess sibling_;
  double timeout_seconds_;
  std::string base_id_;
  std::string table_id_;
  std::map<std::string, std::string> name_to_id_;
  std::map<std::string, std::string> id_to_name_;
  std::vector<std::string> field_order_;  // column names in field-list order
};

}  // namespace kelmar_sorter
