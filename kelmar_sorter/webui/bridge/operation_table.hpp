// The one table of public bridge operations (name → handler, direct or starting a foreground
// operation, arguments with their types and defaults) and the text entry every transport uses:
// call(name, JSON array of arguments) → JSON response text. A missing argument takes its
// default; a wrong type, a missing required argument or too many arguments is a refusal (`ok`
// false), never a crash. Any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

class KelmarSorterBridge;

enum class ArgumentType { text, boolean, integer, object_or_null, text_list_or_null };

struct OperationArgument {
  std::string name;
  ArgumentType type;
  std::optional<Json> default_value;  // none: required
};

struct OperationEntry {
  std::string name;
  bool starts_operation;  // false: direct (answers with the result)
  std::vector<OperationArgument> arguments;
  std::function<Json(KelmarSorterBridge&, const std::vector<Json>&)> handler;  // arguments complete and typed
  // Set for an operation that writes its answer text itself (the state record, polled often).
  std::function<std::string(KelmarSorterBridge&, const std::vector<Json>&)> text_handler = nullptr;
};

const std::vector<OperationEntry>& operation_table();
const OperationEntry* find_operation(std::string_view name);

enum class CallStatus {
  answered,           // the operation's response record (which may be a refusal)
  unknown_operation,  // no such name
  bad_arguments,      // the arguments text is not a JSON array
  failed,             // an error the operation did not turn into a refusal
};

struct CallOutcome {
  CallStatus status = CallStatus::answered;
  std::string body;  // JSON text; `{"ok": false, "message": ...}` for every status but `answered`
};

CallOutcome dispatch_call(KelmarSorterBridge& bridge, std::string_view name, std::string_view arguments);

// The compact JSON text of a response record as transports send it.
std::string response_text(const Json& value);

}  // namespace kelmar_sorter
