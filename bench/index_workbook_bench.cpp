// Index workbook round trip: inspect, then apply a 50-task plan to a 10,000-row, 12-column
// workbook, against openpyxl's load + save of the same file, measured side by side in one run.
//   build-bench/bench/index_workbook_bench [REPETITIONS] [PYTHON]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "kelmar_sorter/index_workbook/index_inspection.hpp"
#include "kelmar_sorter/index_workbook/index_sync.hpp"
#include "kelmar_sorter/index_workbook/plan_builder.hpp"
#include "kelmar_sorter/index_workbook/zip_container.hpp"
#include "kelmar_sorter/support/files.hpp"

namespace fs = std::filesystem;
using namespace kelmar_sorter;

namespace {

// The workbook the department keeps: 10,000 styles, 12 columns, H and L formulas.
const char* const kMakeWorkbook = R"PY(
import sys, openpyxl
wb = openpyxl.Workbook(); ws = wb.active; ws.title = "Sheet1"
ws.append(["序号", "款号", "图片", "品类", "E", "F", "G", "H", "I", "J", "K", "L"])
for i in range(1, 10001):
    r = i + 1
    ws.append([i, "SPU%05d" % i, "img%05d.jpg" % i, "T恤", "e", "f", "g",
               "=A%d&I%d&B%d" % (r, r, r), "-", "D:\\out\\", "\\送审图", "=J%d&H%d&K%d" % (r, r, r)])
wb.save(sys.argv[1])
)PY";

// Under -c, sys.argv[0] is "-c" itself, so the source is argv[1], the target argv[2] and the
// number of passes argv[3]. The clock covers only load and save, not interpreter start or the
// import. Each pass loads the source afresh and overwrites the same target. The one number printed
// is what main parses.
const char* const kOpenpyxlRoundTrip = R"PY(
import sys, time, statistics, openpyxl
times = []
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    wb = openpyxl.load_workbook(sys.argv[1])
    wb.save(sys.argv[2])
    times.append(time.perf_counter() - start)
print(statistics.median(times))
)PY";

// Returns what the child writes to standard output; its standard error still goes to the terminal.
// The words reach the program as they stand, with no shell, so the scripts need no quoting. execv
// does not search PATH, so argv[0] has to be a path.
std::string run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, and the parent turns status 127 into an exception.
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang after the child exits.
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // Drained before waitpid: a child that fills the pipe blocks until someone reads, and would then
  // never exit.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The exit status means something only after a normal exit, so death by a signal is tested first
  // and also counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed: " + argv[0]);
  return out;
}

// Sorts its own copy. An even count gives the upper of the two middle values: of 4 it takes index
// 2. The list must not be empty, which main ensures with at least one repetition.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A high-water mark that never falls, so a later reading shows growth only where it passes the
// earlier peak. Child processes are not counted.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 in atoi and is then raised to 1.
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string python = argc > 2 ? argv[2] : "/usr/bin/python3";
  const fs::path work = fs::temp_directory_path() / ("index-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path source = work / "source.xlsx";
  run({python, "-c", kMakeWorkbook, source.string()});
  // Needed only for its size in the report; it is read before the first memory reading, so it
  // belongs to the baseline.
  const std::string sheet_xml = ZipContainer(read_file_bytes(source), "source").read("xl/worksheets/sheet1.xml");

  std::vector<SourceRecord> records;
  for (int i = 0; i < 50; ++i) {
    SourceRecord record;
    record.record_id = "rec" + std::to_string(i);
    // Ten styles already in the ledger, forty new ones.
    record.spu = i < 10 ? "SPU0000" + std::to_string(i + 1) : "NEW" + std::to_string(i);
    record.image_name = "new" + std::to_string(i) + ".jpg";
    record.category = "上衣";
    records.push_back(record);
  }
  // Built once, outside the clock, and applied in each round to a new copy of the same source.
  const TaskPlan plan = build_plan(records, source, (work / "out").string());
  const long rss_before = max_rss_kib();

  std::vector<double> ours;
  for (int i = 0; i < repetitions; ++i) {
    // The sync changes the workbook, so each round gets its own copy, made before the clock
    // starts.
    const fs::path book = work / ("book" + std::to_string(i) + ".xlsx");
    fs::copy_file(source, book);
    const auto start = std::chrono::steady_clock::now();
    const IndexSnapshot snapshot = inspect_index(book);
    const Json result = sync_plan_to_index(plan, book, true);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Checked after the clock stops, so that a run which skipped rows or tasks is not reported as
    // a fast one.
    if (snapshot.rows_by_spu.size() != 10000 || result["rows"].size() != 50) {
      std::cerr << "unexpected result\n";
      return 1;
    }
  }
  const long rss_after = max_rss_kib();
  // At most 3 passes, however many repetitions ours had. stod stops at the newline that print
  // adds.
  const double reference =
      std::stod(run({python, "-c", kOpenpyxlRoundTrip, source.string(), (work / "openpyxl.xlsx").string(),
                     std::to_string(std::min(repetitions, 3))}));
  const double our_median = median(ours);
  std::printf("workbook: %ju bytes, sheet part %zu bytes, 10000 rows x 12 columns, plan of 50 tasks\n",
              static_cast<std::uintmax_t>(fs::file_size(source)), sheet_xml.size());
  std::printf("ours     inspect + apply (backup, save, reopen, replace): median %.3f s of %d\n", our_median,
              repetitions);
  std::printf("openpyxl load + save:                                       median %.3f s\n", reference);
  // Above 1 means ours is faster: 6.0 s against 0.5 s prints 12.0x.
  std::printf("ratio openpyxl / ours: %.1fx\n", reference / our_median);
  std::printf("peak RSS: %ld KiB before the runs, %ld KiB after (sheet part %zu KiB)\n", rss_before, rss_after,
              sheet_xml.size() / 1024);
  fs::remove_all(work);
  return 0;
}
