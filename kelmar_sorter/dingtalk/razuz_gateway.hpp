// The gateway over the sibling tool's DingTalk client: the only gateway on machines without
// `dws`, and the read fallback where dws exists. One thread at a time.
#pragma once

#include <filesystem>

#include "kelmar_sorter/dingtalk/gateway.hpp"
#include "kelmar_sorter/dingtalk/razuz_client.hpp"

namespace kelmar_sorter {

class RazuzDingTalkGateway : public DingTalkGateway {
 public:
  RazuzDingTalkGateway(const std::filesystem::path& python_app, const std::filesystem::path& config_file);

  Json read_record(const std::string& record_id) override;
  std::map<std::string, Json> read_records(const std::vector<std::string>& record_ids) override;
  void update_record(const std::string& record_id, const Json& fields) override;
  void update_records(const std::vector<RecordChange>& changes) override;
  Json read_unfinished_snapshot(const std::string& spu_field, const std::string& style_image_field,
                                const std::string& category_field,
                                const std::vector<std::string>& path_field_candidates) override;

 private:
  RazuzClientProcess client_;
};

}  // namespace kelmar_sorter
