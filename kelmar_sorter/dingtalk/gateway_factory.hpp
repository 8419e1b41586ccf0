// Gateway selection: dws where the command exists (wrapped so that reads fail over to the
// sibling client), else the sibling client alone. Building a gateway touches nothing; the first
// operation does. One thread at a time per gateway.
#pragma once

#include <filesystem>
#include <memory>

#include "kelmar_sorter/dingtalk/gateway.hpp"

namespace kelmar_sorter {

// Reads go through the primary and fail over to the fallback for the rest of the gateway's life;
// single writes never fail over (a timed-out write may already have reached the table); a batch
// write fails over only when the primary reports that it wrote nothing.
class ReadFallbackDingTalkGateway : public DingTalkGateway {
 public:
  ReadFallbackDingTalkGateway(std::unique_ptr<DingTalkGateway> primary, std::unique_ptr<DingTalkGateway> fallback);

  Json read_record(const std::string& record_id) override;
  std::map<std::string, Json> read_records(const std::vector<std::string>& record_ids) override;
  void update_record(const std::string& record_id, const Json& fields) override;
  void update_records(const std::vector<RecordChange>& changes) override;
  Json read_unfinished_snapshot(const std::string& spu_field, const std::string& style_image_field,
                                const std::string& category_field,
                                const std::vector<std::string>& path_field_candidates) override;

  bool reading_from_fallback() const { return use_fallback_for_reads_; }

 private:
  template <typename Read>
  auto read(Read&& operation) -> decltype(operation(std::declval<DingTalkGateway&>()));

  std::unique_ptr<DingTalkGateway> primary_;
  std::unique_ptr<DingTalkGateway> fallback_;
  bool use_fallback_for_reads_ = false;
};

std::unique_ptr<DingTalkGateway> create_aitable_gateway(const std::filesystem::path& python_app,
                                                        const std::filesystem::path& config_file,
                                                        bool prefer_dws = true);

}  // namespace kelmar_sorter
