// The command line: program name "kelmar-sorter", exactly one subcommand, options in any order
// after it, one JSON document on stdout. Exit statuses: 0 done, 1 a step failed (its message on
// stderr, nothing on stdout), 2 a usage error. One table of subcommands builds the parser.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelmar_sorter/support/json_text.hpp"

namespace kelmar_sorter {

struct CliOption {
  std::string name;  // with the leading "--"
  std::string help;
  bool required = false;
  bool flag = false;        // takes no value
  bool repeatable = false;  // every occurrence is kept, in order
};

class CliArgs {
 public:
  bool flag(const std::string& name) const { return values_.count(name) > 0; }
  std::optional<std::string> get(const std::string& name) const;
  // A required option's value (the parser has made sure it is there).
  const std::string& value(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  void add(const std::string& name, const std::string& value) { values_[name].push_back(value); }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

struct CliCommand {
  std::string name;
  std::string help;
  std::vector<CliOption> options;
  std::function<Json(const CliArgs&)> run;
};

// The subcommand table, in help order.
const std::vector<CliCommand>& cli_commands();

// Runs the command line on the arguments after "--cli"; returns the exit status.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Subcommands: thin wrappers over the operations layer (commands.cpp).
CliCommand snapshot_command();
CliCommand plan_command();
CliCommand sync_index_command();
CliCommand organize_command();
CliCommand validate_command();
CliCommand prepare_writeback_command();
CliCommand show_confirmation_command();
CliCommand commit_writeback_command();
CliCommand undo_command();

}  // namespace kelmar_sorter
