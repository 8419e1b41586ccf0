#include "kelmar_sorter/support/process.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

// The children of these tests: on Linux Debian's python and sh; on Windows a small probe built
// with the tests (tests/fakes/process_probe.cpp), since under Wine a Unix program runs outside the
// Windows pipes.
#ifdef _WIN32
std::vector<std::string> probe(const std::string& mode) {
  return {kelmar_test::fakes_dir() + "/process_probe.exe", mode};
}
const std::vector<std::string> kBothStreams = probe("streams");
const std::vector<std::string> kEcho = probe("echo");
const std::vector<std::string> kChildWithAChild = probe("tree");
const char* const kProgramOnPath = "cmd";
#else
const std::vector<std::string> kBothStreams = {
    "/usr/bin/python3", "-c",
    "import sys; sys.stdout.write('o'*4000000); sys.stderr.write('e'*4000000); "
    "sys.stderr.flush(); sys.stderr.buffer.write(b'\\xff'); sys.exit(3)"};
const std::vector<std::string> kEcho = {
    "/usr/bin/python3", "-c",
    "import os,sys; print(sys.argv[1]); print(sys.stdin.read()); print(os.environ['KELMAR_PROBE'])"};
const std::vector<std::string> kChildWithAChild = {"/bin/sh", "-c", "sleep 30 & sleep 30"};
const char* const kProgramOnPath = "sh";
#endif

TEST(ProcessRunner, CapturesBothStreamsWithoutDeadlock) {
  // 4 MB on each stream, then a bad byte on standard error: a runner that reads one stream after
  // the other would block.
  const auto outcome = run_command(kBothStreams);
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.out.size(), 4000000u);
  EXPECT_EQ(outcome.err.substr(4000000), "\xEF\xBF\xBD");  // a bad byte becomes U+FFFD
}

TEST(ProcessRunner, ArgumentsAreNeverInterpretedByAShell) {
  const std::string tricky = "a b; echo injected $(id) '\"";
  ProcessOptions options;
  options.input = "from stdin";
  options.environment["KELMAR_PROBE"] = "值";
  std::vector<std::string> argv = kEcho;
  argv.push_back(tricky);
  const auto outcome = run_command(argv, options);
  EXPECT_EQ(outcome.out, tricky + "\nfrom stdin\n值\n");
}

TEST(ProcessRunner, TimeoutKillsTheChildAndWhatItStarted) {
  ProcessOptions options;
  options.timeout_seconds = 0.5;
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = run_command(kChildWithAChild, options);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THROW(run_command({"kelmar-no-such-program"}), FileNotFoundError);
  EXPECT_TRUE(find_executable(kProgramOnPath).has_value());
  EXPECT_FALSE(find_executable("kelmar-no-such-program").has_value());
}

}  // namespace
}  // namespace kelmar_sorter
