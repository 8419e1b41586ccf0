/*
 * Combines two table clients so that a failing first one can be replaced by the second. Reads
 * share one template that tries the primary and, after its first failure, sticks with the
 * fallback. Writes ignore that switch and start at the primary each time, because repeating a
 * write whose outcome is unknown could apply it twice. The factory at the end decides whether the
 * pair is needed at all.
 */
#include "kelmar_sorter/dingtalk/gateway_factory.hpp"

#include "kelmar_sorter/dingtalk/dws_gateway.hpp"
#include "kelmar_sorter/dingtalk/razuz_gateway.hpp"
#include "kelmar_sorter/support/diagnostics.hpp"
#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {

// Takes ownership of both gateways; neither may be null, since they are dereferenced without a
// check.
ReadFallbackDingTalkGateway::ReadFallbackDingTalkGateway(std::unique_ptr<DingTalkGateway> primary,
                                                         std::unique_ptr<DingTalkGateway> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)) {}

// The operation may run twice, once on each gateway, so it must be a pure read that can be
// repeated.
template <typename Read>
auto ReadFallbackDingTalkGateway::read(Read&& operation) -> decltype(operation(std::declval<DingTalkGateway&>())) {
  // After the switch, errors from the fallback reach the caller unchanged, without the combined
  // message used below.
  if (use_fallback_for_reads_) return operation(*fallback_);
  std::string primary_error;
  try {
    return operation(*primary_);
  } catch (const std::exception& error) {
    primary_error = error.what();
  }
  // Set before the fallback is tried, so the switch holds even if that read fails too. Any
  // std::exception from the primary causes it, whatever the reason.
  use_fallback_for_reads_ = true;
  log_warning(DINGTALK_LOG_CHANNEL,
              "DWS read failed; using bundled DingTalk reader for this session: " + primary_error);
  try {
    return operation(*fallback_);
  } catch (const std::exception& error) {
    throw RuntimeError("DingTalk read failed in both DWS and bundled client; DWS=" + primary_error +
                       "; bundled=" + error.what());
  }
}

Json ReadFallbackDingTalkGateway::read_record(const std::string& record_id) {
  return read([&](DingTalkGateway& gateway) { return gateway.read_record(record_id); });
}

std::map<std::string, Json> ReadFallbackDingTalkGateway::read_records(const std::vector<std::string>& record_ids) {
  return read([&](DingTalkGateway& gateway) { return gateway.read_records(record_ids); });
}

Json ReadFallbackDingTalkGateway::read_unfinished_snapshot(const std::string& spu_field,
                                                           const std::string& style_image_field,
                                                           const std::string& category_field,
                                                           const std::vector<std::string>& path_field_candidates) {
  return read([&](DingTalkGateway& gateway) {
    return gateway.read_unfinished_snapshot(spu_field, style_image_field, category_field, path_field_candidates);
  });
}

void ReadFallbackDingTalkGateway::update_record(const std::string& record_id, const Json& fields) {
  primary_->update_record(record_id, fields);
}

void ReadFallbackDingTalkGateway::update_records(const std::vector<RecordChange>& changes) {
  try {
    primary_->update_records(changes);
  } catch (const std::exception& error) {
    const std::string message = error.what();
    // Only the marker proves that no row was written. Any other error, such as a timeout, is
    // rethrown because part of the batch may already be in the table.
    if (message.find("DWS_FIELD_LIST_FAILED_BEFORE_WRITE") == std::string::npos) throw;
    log_warning(
        DINGTALK_LOG_CHANNEL,
        "DWS could not load AI-table fields before write; using bundled DingTalk writer for this batch: " + message);
    fallback_->update_records(changes);
  }
}

std::unique_ptr<DingTalkGateway> create_aitable_gateway(const std::filesystem::path& python_app,
                                                        const std::filesystem::path& config_file, bool prefer_dws) {
  // The command's presence is tested once, here. If it vanishes later, the primary's reads throw
  // and the wrapper moves them to the fallback.
  if (prefer_dws && has_dws_command()) {
    return std::make_unique<ReadFallbackDingTalkGateway>(
        std::make_unique<DwsAitableGateway>(python_app, config_file),
        std::make_unique<RazuzDingTalkGateway>(python_app, config_file));
  }
  return std::make_unique<RazuzDingTalkGateway>(python_app, config_file);
}

}  // namespace kelmar_sorter
