/*
 * Starts the program, takes port and token from its first output line, and sends calls to it over
 * HTTP. The constructor has to finish reading that line before post() can work, as both values
 * come from it.
 */
#include "support/running_program.hpp"

#include "support/test_support.hpp"

namespace kelmar_test {

RunningProgram::RunningProgram(const std::string& mode, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{program_path(), mode};
  argv.insert(argv.end(), args.begin(), args.end());
  start(argv, env);
  // Read byte by byte, so that nothing behind the line end is swallowed and stop() can return it.
  char c;
  while (read_output(&c, 1) == 1 && c != '\n') line_ += c;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  const auto colon = line_.rfind(':');
  const auto slash = line_.find('/', colon);
  if (colon != std::string::npos && slash != std::string::npos)
    port_ = std::stoi(line_.substr(colon + 1, slash - colon - 1));
  const auto token_at = line_.find("token=");
  if (token_at != std::string::npos) token_ = line_.substr(token_at + 6);
}

RunningProgram::~RunningProgram() {
  if (child_ != -1) stop();
  close_output();
}

std::pair<int, std::string> RunningProgram::stop() {
  const int status = request_stop_and_wait();
  // Tells the destructor that the child is gone, so it is not stopped twice.
  child_ = -1;
  std::string rest;
  char buffer[256];
  for (long long n; (n = read_output(buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(n));
  return {status, rest};
}

kelmar_sorter::HttpResponse RunningProgram::post(const std::string& operation, const std::string& body,
                                                 std::optional<std::string> token,
                                                 kelmar_sorter::HttpHeaders extra) const {
  kelmar_sorter::HttpRequest request;
  request.method = "POST";
  request.url = base() + "/api/" + operation;
  request.body = body;
  request.timeout_seconds = 30;
  request.headers = std::move(extra);
  request.headers.emplace_back("X-Kelmar-Token", token ? *token : token_);
  return kelmar_sorter::http_fetch(request);
}

}  // namespace kelmar_test
