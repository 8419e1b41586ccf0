/*
 * Real child processes are run to check what run_command captures, passes on and kills. Failure to
 * start throws, whereas a non-zero exit or a timeout is reported in the outcome.
 */
#include "kelmar_sorter/support/process.hpp"

#include "kelmar_sorter/support/errors.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

TEST(ProcessRunner, CapturesBothStreamsWithoutDeadlock) {
  // 4 MB on each stream: a runner that reads one stream after the other would block.
  const auto outcome = run_command({"/usr/bin/python3", "-c",
                                    "import sys; sys.stdout.write('o'*4000000); sys.stderr.write('e'*4000000); "
                                    "sys.stderr.flush(); sys.stderr.buffer.write(b'\\xff'); sys.exit(3)"});
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.out.size(), 4000000u);
  // Everything before this offset is the run of e's, so what remains is the repaired last byte.
  EXPECT_EQ(outcome.err.substr(4000000), "\xEF\xBF\xBD");  // a bad byte becomes U+FFFD
}

TEST(ProcessRunner, ArgumentsAreNeverInterpretedByAShell) {
  // A shell would split, expand or run parts of this text; the child must print it back unchanged.
  const std::string tricky = "a b; echo injected $(id) '\"";
  ProcessOptions options;
  options.input = "from stdin";
  options.environment["KELMAR_PROBE"] = "值";
  const auto outcome = run_command(
      {"/usr/bin/python3", "-c",
       "import os,sys; print(sys.argv[1]); print(sys.stdin.read()); print(os.environ['KELMAR_PROBE'])", tricky},
      options);
  EXPECT_EQ(outcome.out, tricky + "\nfrom stdin\n值\n");
}

TEST(ProcessRunner, TimeoutKillsTheChildAndWhatItStarted) {
  ProcessOptions options;
  options.timeout_seconds = 0.5;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipes. Killing only the shell would leave them open
  // for 30 seconds, and a runner waiting for end of output would miss the 5-second bound.
  const auto outcome = run_command({"/bin/sh", "-c", "sleep 30 & sleep 30"}, options);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_THROW(run_command({"kelmar-no-such-program"}), FileNotFoundError);
  EXPECT_TRUE(find_executable("sh").has_value());
  EXPECT_FALSE(find_executable("kelmar-no-such-program").has_value());
}

}  // namespace
}  // namespace kelmar_sorter
