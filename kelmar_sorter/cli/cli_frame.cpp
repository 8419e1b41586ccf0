/*
 * Turns an argument list into one command call and an exit status. run_cli looks the subcommand up
 * in the table, resolves each option through find_option and stores its values in a CliArgs under
 * the full option name, which is what the command's run function then queries. Usage and help
 * texts come from the same table. Parsing and running have separate try blocks, which is how usage
 * errors and failed steps get different statuses.
 */
#include <iostream>

#include "kelmar_sorter/app/version.hpp"
#include "kelmar_sorter/cli/cli.hpp"
#include "kelmar_sorter/support/errors.hpp"

namespace kelmar_sorter {

namespace {

const char* const kProgram = "kelmar-sorter";

// Carries the usage text along with the message, so the single handler in run_cli can print the
// main usage or the subcommand's without knowing how far parsing got.
struct UsageError {
  std::string usage;
  std::string message;
};

std::string command_usage(const CliCommand& command) {
  std::string text = std::string("usage: ") + kProgram + " " + command.name + " [-h]";
  for (const auto& option : command.options) {
    std::string part = option.name;
    if (!option.flag) {
      std::string meta = option.name.substr(2);
      // Turns "out-file" into "OUT_FILE". The inner cast is needed because toupper is undefined
      // for negative char values.
      for (auto& c : meta) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      part += " " + meta;
    }
    text += option.required ? " " + part : " [" + part + "]";
  }
  return text;
}

std::string main_usage() {
  std::string names;
  for (const auto& command : cli_commands()) names += (names.empty() ? "" : ",") + command.name;
  return std::string("usage: ") + kProgram + " [-h] {" + names + "} ...";
}

std::string main_help() {
  std::string text = main_usage() + "\n\npositional arguments:\n  {";
  std::string names;
  for (const auto& command : cli_commands()) names += (names.empty() ? "" : ",") + command.name;
  text += names + "}\n";
  // Help texts line up at column 26: a 4-letter name gets 18 spaces. Capping the length at 20
  // leaves at least two spaces and stops the unsigned subtraction from wrapping.
  for (const auto& command : cli_commands())
    text += "    " + command.name + std::string(22 - std::min<std::size_t>(command.name.size(), 20), ' ') +
            command.help + "\n";
  text += "\noptions:\n  -h, --help            show this help message and exit\n";
  return text;
}

std::string command_help(const CliCommand& command) {
  std::string text = command_usage(command) + "\n\n" + command.help +
                     "\n\noptions:\n  -h, --help            show this help message and exit\n";
  for (const auto& option : command.options) {
    text += "  " + option.name + (option.flag ? "" : " VALUE") + "\n      " + option.help +
            (option.required ? " (required)" : "") + "\n";
  }
  return text;
}

// Finds an option by exact name or unique prefix, as the usual parsers allow.
const CliOption* find_option(const CliCommand& command, const std::string& given, const std::string& usage) {
  const CliOption* prefix_match = nullptr;
  int prefix_count = 0;
  for (const auto& option : command.options) {
    // An exact name wins at once, so "--out" stays usable beside "--output" whatever their order
    // in the table.
    if (option.name == given) return &option;
    if (option.name.starts_with(given)) {
      prefix_match = &option;
      ++prefix_count;
    }
  }
  // The length test keeps a bare "--" from selecting the sole option of a command that has just
  // one.
  if (prefix_count == 1 && given.size() > 2) return prefix_match;
  if (prefix_count > 1) throw UsageError{usage, "ambiguous option: " + given};
  throw UsageError{usage, "unrecognized arguments: " + given};
}

}  // namespace

// The last occurrence wins when an option is repeated. A flag that was given yields an empty
// string, not nullopt.
std::optional<std::string> CliArgs::get(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

const std::string& CliArgs::value(const std::string& name) const {
  const auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) throw InvalidValueError("missing option " + name);
  return it->second.back();
}

std::vector<std::string> CliArgs::all(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// Built on first use and kept until exit, so the pointers run_cli and find_option take into it
// stay valid.
const std::vector<CliCommand>& cli_commands() {
  static const std::vector<CliCommand> commands = {
      snapshot_command(),
      plan_command(),
      sync_index_command(),
      organize_command(),
      validate_command(),
      prepare_writeback_command(),
      show_confirmation_command(),
      commit_writeback_command(),
      undo_command(),
  };
  return commands;
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const CliCommand* command = nullptr;
  CliArgs parsed;
  try {
    if (args.empty()) throw UsageError{main_usage(), "the following arguments are required: command"};
    if (args[0] == "-h" || args[0] == "--help") {
      out << main_help();
      return 0;
    }
    if (args[0] == "--version") {
      out << kProgram << " " << PROGRAM_VERSION << "\n";
      return 0;
    }
    for (const auto& candidate : cli_commands()) {
      if (candidate.name == args[0]) command = &candidate;
    }
    if (!command) throw UsageError{main_usage(), "argument command: invalid choice: '" + args[0] + "'"};
    const std::string usage = command_usage(*command);
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // Help wins as soon as it is reached, even with required options absent, but an error in an
      // earlier argument is reported first.
      if (arg == "-h" || arg == "--help") {
        out << command_help(*command);
        return 0;
      }
      if (!arg.starts_with("--")) throw UsageError{usage, "unrecognized arguments: " + arg};
      const auto eq = arg.find('=');
      // Without "=" the position is npos and the whole argument is the name. Splitting before the
      // lookup lets a shortened name carry a value too.
      const std::string name = arg.substr(0, eq);
      const CliOption* option = find_option(*command, name, usage);
      if (option->flag) {
        if (eq != std::string::npos)
          throw UsageError{usage, "argument " + option->name + ": ignored explicit argument"};
        // The empty string only marks presence; CliArgs::flag tests for the key.
        parsed.add(option->name, "");
      } else if (eq != std::string::npos) {
        // Only the first "=" splits, so "--name=a=b" stores "a=b" and "--name=" stores an empty
        // value.
        parsed.add(option->name, arg.substr(eq + 1));
      } else {
        // A following "-5", "-h" or bare "--" is taken as the value. One that starts with "--" and
        // goes on must be written as "--name=--x".
        if (i + 1 >= args.size() || (args[i + 1].starts_with("--") && args[i + 1].size() > 2)) {
          throw UsageError{usage, "argument " + option->name + ": expected one argument"};
        }
        // Advancing the index here keeps the loop from reading the value as an argument of its
        // own.
        parsed.add(option->name, args[++i]);
      }
    }
    // Gathers every absent required option first, so one run reports them all.
    std::string missing;
    for (const auto& option : command->options) {
      if (option.required && !parsed.get(option.name) && !parsed.flag(option.name)) {
        missing += (missing.empty() ? "" : ", ") + option.name;
      }
    }
    if (!missing.empty()) throw UsageError{usage, "the following arguments are required: " + missing};
  } catch (const UsageError& error) {
    err << error.usage << "\n" << kProgram << ": error: " << error.message << "\n";
    return 2;
  }
  try {
    // The command finishes before anything is written, so an exception from it leaves the output
    // stream empty.
    const Json result = command->run(parsed);
    out << json_dumps(result) << "\n";
    out.flush();
    return 0;
  } catch (const std::exception& error) {
    err << error.what() << "\n";
    return 1;
  }
}

}  // namespace kelmar_sorter
