/*
 * Turns an operation name and a JSON argument list, as a page or transport sends them, into a call
 * on the bridge. A fixed table pairs each name with its declared arguments and a handler;
 * `dispatch_call` looks the name up, parses the list, fills in defaults, checks types and only
 * then runs the handler. Handlers rely on that order, since they read arguments by position
 * without checks of their own. Refusals and exceptions come back as JSON bodies with a status, and
 * `call` passes on the body alone.
 */
#include "kelmar_sorter/webui/bridge/operation_table.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "kelmar_sorter/webui/bridge/bridge.hpp"
#include "kelmar_sorter/webui/bridge/operator_messages.hpp"
#include "kelmar_sorter/webui/bridge/responses.hpp"

namespace kelmar_sorter {

namespace {

using Args = std::vector<Json>;

// The empty default is what marks an argument as required: `dispatch_call` refuses the call when
// it is left out.
OperationArgument required(std::string name, ArgumentType type) {
  return {std::move(name), type, std::nullopt};
}
// A null `value` is still a default. Leaving out `values` of `save_paths` therefore passes JSON
// null to the handler and is not reported as missing.
OperationArgument optional(std::string name, ArgumentType type, Json value) {
  return {std::move(name), type, std::move(value)};
}

// The state version a poller holds; a negative number is no version of ours.
std::optional<unsigned long long> known_state_version(const Json& value) {
  // Null arrives here only when the argument was left out, because `has_type` rejects an explicit
  // null for an integer. So no argument gives no version, 7 gives 7 and -1 gives 0.
  if (value.is_null()) return std::nullopt;
  return value.is_number_unsigned() ? value.get<unsigned long long>() : 0;
}

// The order of the declared arguments is the order in which handlers index them, and each `get`
// must fit the declared type. `get_state` has two handlers: the second returns finished text and
// is preferred by `dispatch_call`, so the known version has an effect only there.
std::vector<OperationEntry> build_table() {
  using T = ArgumentType;
  return {
      {"get_state",
       false,
       {optional("known_version", T::integer, nullptr)},
       [](KelmarSorterBridge& b, const Args&) { return b.get_state(); },
       [](KelmarSorterBridge& b, const Args& a) { return b.get_state_text(known_state_version(a[0])); }},
      {"refresh_catalog", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.refresh_catalog(); }},
      {"restore_cached_state", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.restore_cached_state(); }},
      {"save_paths",
       false,
       {optional("values", T::object_or_null, nullptr)},
       [](KelmarSorterBridge& b, const Args& a) { return b.save_paths(a[0]); }},
      {"set_include_completed_for_test",
       false,
       {required("enabled", T::boolean)},
       [](KelmarSorterBridge& b, const Args& a) { return b.set_include_completed_for_test(a[0].get<bool>()); }},
      {"save_config_paths",
       false,
       {optional("values", T::object_or_null, nullptr)},
       [](KelmarSorterBridge& b, const Args& a) { return b.save_config_paths(a[0]); }},
      {"choose_config_path",
       false,
       {required("field", T::text)},
       [](KelmarSorterBridge& b, const Args& a) { return b.choose_config_path(a[0].get<std::string>()); }},
      {"choose_folder",
       false,
       {required("field", T::text)},
       [](KelmarSorterBridge& b, const Args& a) { return b.choose_folder(a[0].get<std::string>()); }},
      {"refresh_environment_checks",
       false,
       {},
       [](KelmarSorterBridge& b, const Args&) { return b.refresh_environment_checks(); }},
      {"match_catalog", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.match_catalog(); }},
      {"set_selected",
       false,
       {required("spu", T::text), optional("selected", T::boolean, true)},
       [](KelmarSorterBridge& b, const Args& a) { return b.set_selected(a[0].get<std::string>(), a[1].get<bool>()); }},
      {"select_visible",
       false,
       {optional("spus", T::text_list_or_null, nullptr), optional("selected", T::boolean, true)},
       [](KelmarSorterBridge& b, const Args& a) { return b.select_visible(a[0], a[1].get<bool>()); }},
      {"create_plan", false, {}, [](KelmarSorterBridge& b, const Args&) { return b.create_plan(); }},
      {"preview_index", false, {}, [](KelmarSorterBridge& b, const Args&) { return b.preview_index(); }},
      {"apply_index", false, {}, [](KelmarSorterBridge& b, const Args&) { return b.apply_index(); }},
      {"write_local_index", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.write_local_index(); }},
      {"organize", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.organize(); }},
      {"start_selected_workflow",
       true,
       {},
       [](KelmarSorterBridge& b, const Args&) { return b.start_selected_workflow(); }},
      {"validate_current", false, {}, [](KelmarSorterBridge& b, const Args&) { return b.validate_current(); }},
      {"approve_missing_review",
       false,
       {},
       [](KelmarSorterBridge& b, const Args&) { return b.approve_missing_review(); }},
      {"preview_undo_current", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.preview_undo_current(); }},
      {"undo_current",
       true,
       {required("confirmation", T::text), optional("acknowledged", T::boolean, false)},
       [](KelmarSorterBridge& b, const Args& a) { return b.undo_current(a[0].get<std::string>(), a[1].get<bool>()); }},
      {"add_review_files",
       false,
       {required("spu", T::text)},
       [](KelmarSorterBridge& b, const Args& a) { return b.add_review_files(a[0].get<std::string>()); }},
      {"open_path",
       false,
       {required("path", T::text)},
       [](KelmarSorterBridge& b, const Args& a) { return b.open_path(a[0].get<std::string>()); }},
      {"one_click_writeback", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.one_click_writeback(); }},
      {"set_writeback_armed",
       false,
       {required("enabled", T::boolean)},
       [](KelmarSorterBridge& b, const Args& a) { return b.set_writeback_armed(a[0].get<bool>()); }},
      {"prepare_writeback_manifest",
       true,
       {},
       [](KelmarSorterBridge& b, const Args&) { return b.prepare_writeback_manifest(); }},
      {"write_dingtalk_paths", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.write_dingtalk_paths(); }},
      {"commit_writeback_manifest",
       true,
       {required("confirmation", T::text), optional("acknowledged", T::boolean, false)},
       [](KelmarSorterBridge& b, const Args& a) {
         // `acknowledged` defaults to false, so a call that sends only the confirmation text does
         // not count as acknowledged.
         return b.commit_writeback_manifest(a[0].get<std::string>(), a[1].get<bool>());
       }},
      {"commit_prepared_writeback",
       true,
       {},
       [](KelmarSorterBridge& b, const Args&) { return b.commit_prepared_writeback(); }},
      {"get_thumbnail",
       false,
       {required("path", T::text), optional("size", T::integer, 96)},
       [](KelmarSorterBridge& b, const Args& a) {
         // A call with just a path gets size 96. The size was checked to be an integer, not to lie
         // in a range.
         return b.get_thumbnail(a[0].get<std::string>(), a[1].get<long long>());
       }},
      {"precache_style_images", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.precache_style_images(); }},
      {"start_background_precache_service",
       false,
       {optional("initial_delay_seconds", T::integer, 20), optional("interval_seconds", T::integer, 3600)},
       [](KelmarSorterBridge& b, const Args& a) {
         b.start_background_precache_service(a[0].get<long long>(), a[1].get<long long>());
         // There is no result to report, so the answer's body is the bare text `null`; a caller
         // must not expect the usual response object here.
         return Json(nullptr);
       }},
      {"stop_background_precache_service",
       false,
       {},
       [](KelmarSorterBridge& b, const Args&) {
         b.stop_background_precache_service();
         return Json(nullptr);
       }},
      {"trigger_background_precache",
       false,
       {},
       [](KelmarSorterBridge& b, const Args&) { return b.trigger_background_precache(); }},
      {"check_for_updates", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.check_for_updates(); }},
      {"install_update", true, {}, [](KelmarSorterBridge& b, const Args&) { return b.install_update(); }},
  };
}

const char* type_text(ArgumentType type) {
  switch (type) {
    case ArgumentType::text:
      return "文本";
    case ArgumentType::boolean:
      return "布尔值";
    case ArgumentType::integer:
      return "整数";
    case ArgumentType::object_or_null:
      return "对象或 null";
    case ArgumentType::text_list_or_null:
      return "文本列表或 null";
  }
  // Reached only for a value outside the enumeration. The switch has no default case, so a
  // compiler can warn when a new type is not handled; `has_type` needs the same addition.
  return "";
}

// Nothing is converted: the text "1" is no integer, the number 1 is no boolean and 1.0 is no
// integer. Null passes only for the two types that name it.
bool has_type(const Json& value, ArgumentType type) {
  switch (type) {
    case ArgumentType::text:
      return value.is_string();
    case ArgumentType::boolean:
      return value.is_boolean();
    case ArgumentType::integer:
      return value.is_number_integer();
    case ArgumentType::object_or_null:
      return value.is_object() || value.is_null();
    case ArgumentType::text_list_or_null:
      if (value.is_null()) return true;
      if (!value.is_array()) return false;
      // One item that is not text rejects the whole list, while an empty list passes.
      for (const auto& item : value) {
        if (!item.is_string()) return false;
      }
      return true;
  }
  return false;
}

std::string error_body(const std::string& message) {
  return response_text(response(false, message));
}

}  // namespace

const std::vector<OperationEntry>& operation_table() {
  // Built on the first call, which C++ makes thread-safe for a local static, and constant
  // afterwards. `find_operation` hands out pointers into it, so entries must not move or change
  // later.
  static const std::vector<OperationEntry> table = build_table();
  return table;
}

const OperationEntry* find_operation(std::string_view name) {
  for (const auto& entry : operation_table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The page polls the state record several times a second: nlohmann's own compact writer is several
// times faster than the Python-compatible file writer, and a transport needs no Python layout.
std::string response_text(const Json& value) {
  // Invalid UTF-8 is replaced by the Unicode replacement character; the default handler would
  // throw. That matters because error bodies are also built inside the catch blocks of
  // `dispatch_call`, where a second exception would escape.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

CallOutcome dispatch_call(KelmarSorterBridge& bridge, std::string_view name, std::string_view arguments) {
  const OperationEntry* entry = find_operation(name);
  if (!entry) return {CallStatus::unknown_operation, error_body("未知操作：" + std::string(name))};
  Json given = Json::array();
  // Blank argument text means no arguments, the same as `[]`, so operations without parameters can
  // be called with an empty body.
  if (arguments.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    try {
      given = parse_json_text(arguments, "参数");
    } catch (const std::exception& error) {
      return {CallStatus::bad_arguments, error_body(std::string("参数必须是 JSON 数组：") + error.what())};
    }
    if (!given.is_array()) return {CallStatus::bad_arguments, error_body("参数必须是 JSON 数组")};
  }
  const std::string operation(name);
  // Extra arguments are refused, not ignored. From here on a refused argument has the status
  // `answered`: the name is known and the JSON is a list, so the refusal is told in the body.
  if (given.size() > entry->arguments.size()) {
    return {CallStatus::answered,
            error_body("操作 " + operation + " 最多接受 " + std::to_string(entry->arguments.size()) + " 个参数")};
  }
  Args complete;
  for (std::size_t i = 0; i < entry->arguments.size(); ++i) {
    const OperationArgument& argument = entry->arguments[i];
    // Arguments are positional, so only trailing ones can be left out. For `set_selected`,
    // `["A1"]` is completed to "A1" and true, while `[]` is refused because `spu` is missing.
    if (i >= given.size()) {
      if (!argument.default_value) {
        return {CallStatus::answered, error_body("操作 " + operation + " 缺少参数 " + argument.name)};
      }
      complete.push_back(*argument.default_value);
      continue;
    }
    // An explicit null does not stand for the default: `["A1", null]` is refused because null is
    // no boolean.
    if (!has_type(given[i], argument.type)) {
      return {CallStatus::answered,
              error_body("操作 " + operation + " 的参数 " + argument.name + " 必须是" + type_text(argument.type))};
    }
    complete.push_back(given[i]);
  }
  try {
    // Text from this handler goes out unchanged, so it has to be a complete JSON body already.
    if (entry->text_handler) return {CallStatus::answered, entry->text_handler(bridge, complete)};
    return {CallStatus::answered, response_text(entry->handler(bridge, complete))};
  } catch (const std::exception& error) {
    const OperatorMessage shown = operator_message(error);
    // The caller receives only the operator text. The detail goes to the log, and without a detail
    // no log line is written here.
    if (!shown.detail.empty()) bridge._log(log_line(shown), "error");
    return {CallStatus::failed, error_body(shown.text)};
  } catch (...) {
    return {CallStatus::failed, error_body("未知错误")};
  }
}

std::string KelmarSorterBridge::call(std::string_view name, std::string_view arguments) {
  // The status is dropped, so users of `call` have to recognise an unknown operation, bad
  // arguments or a failure from the body.
  return dispatch_call(*this, name, arguments).body;
}

}  // namespace kelmar_sorter
