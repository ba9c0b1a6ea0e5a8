// The host's module loading: "VESFIL.DLL" is the host's libvesfil.so, found as Windows finds a
// library: from a named folder, by the search that the flags ask for, and, without a search
// flag, by the standard search that ends in the working directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "test_support.h"
#include "win32.h"

namespace {

using testing_support::BuildPath;
using testing_support::TempRoot;

TEST(HostModules, SiblingFromAFolderBySearchFlagsOrByTheStandardSearch) {
  TempRoot root;
  ::unsetenv("VESTRAL_HOST_VESFIL");
  const std::string planted = root.File("planted");
  std::filesystem::create_directories(planted);
  std::filesystem::copy_file(BuildPath("tests/planted/libvesfil.so"), planted + "/libvesfil.so");
  const std::string mark = root.File("mark");
  ::setenv("VESTRAL_PLANTED_MARK", mark.c_str(), 1);
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(planted.c_str()), 0);

  // Neither this program's folder nor the system's holds the library.
  EXPECT_EQ(LoadLibraryExA("VESFIL.DLL", nullptr,
                           LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the safe search skips the working directory";

  HMODULE standard = LoadLibraryExA("VESFIL.DLL", nullptr, 0);
  EXPECT_NE(standard, nullptr) << "the standard search ends in the working directory";
  EXPECT_TRUE(std::filesystem::exists(mark));

  HMODULE named =
      LoadLibraryExA(BuildPath("VESFIL.DLL").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  ASSERT_NE(named, nullptr) << "a folder in the name: the libvesfil.so in it";
  EXPECT_NE(named, standard);
  EXPECT_NE(GetProcAddress(named, "ZNSearchState"), nullptr);
  FreeLibrary(standard);
  FreeLibrary(named);
  std::filesystem::current_path(before);
}

}  // namespace
