// Kelmar.exe as Explorer and the tray see it: the program's icon and its version are resources of
// the file (read from the built program, as Explorer reads them).
#include <windows.h>

#include "kelmar_sorter/app/version.hpp"
#include "kelmar_sorter/support/files.hpp"
#include "kelmar_sorter/support/host_win32.hpp"
#include "support/test_support.hpp"

namespace kelmar_sorter {
namespace {

TEST(ProgramResources, KelmarExeCarriesItsIconAndVersion) {
  const std::wstring program = path_from_text(kelmar_test::program_path()).wstring();
  const HMODULE file =
      LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(file, nullptr) << kelmar_test::program_path();
  EXPECT_NE(FindResourceW(file, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr);  // RT_GROUP_ICON
  FreeLibrary(file);

  DWORD ignored = 0;
  std::vector<char> info(GetFileVersionInfoSizeW(program.c_str(), &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  wchar_t* text = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), wide_text(PROGRAM_VERSION));
}

}  // namespace
}  // namespace kelmar_sorter
