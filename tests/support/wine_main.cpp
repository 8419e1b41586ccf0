// The Windows test executables' main: the tests listed in tests/windows/not_under_wine.txt (with
// the reason of their group) are left out, for listing as for running, and named on every run.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "support/test_support.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::ifstream list(kelmar_test::tests_dir() + "/windows/not_under_wine.txt");
  std::string line, patterns;
  for (; std::getline(list, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    patterns += (patterns.empty() ? "" : ":") + line;
  }
  if (!patterns.empty()) {
    std::string filter = GTEST_FLAG_GET(filter);
    filter += filter.find('-') == std::string::npos ? "-" + patterns : ":" + patterns;
    GTEST_FLAG_SET(filter, filter);
    std::cerr << "left out under Wine (tests/windows/not_under_wine.txt): " << patterns << "\n";
  }
  return RUN_ALL_TESTS();
}
