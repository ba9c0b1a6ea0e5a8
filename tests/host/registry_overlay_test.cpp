// The registry overlay: a file named by VESTRAL_REGISTRY_OVERLAY whose values take precedence
// over the root's registry.reg for one process, leaving the root's file and every other process
// as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/win32_host.h"
#include "test_support.h"

using testing_support::Agent;
using testing_support::TempRoot;

namespace {

constexpr char kLogKey[] = "Software\\Korvane\\Dorvik ZARN";

std::string RegistryText(const std::string& key, const std::string& values) {
  return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\" + key + "]\n" + values;
}

// The string value, "(none)" when the value is missing, "(no key)" when the key is.
std::string Query(const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLogKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return "(no key)";
  }
  char text[256] = {};
  DWORD size = sizeof text;
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS ? std::string(text) : "(none)";
}

class ScopedOverlay {
 public:
  explicit ScopedOverlay(const std::string& path) {
    ::setenv("VESTRAL_REGISTRY_OVERLAY", path.c_str(), 1);
  }
  ~ScopedOverlay() { ::unsetenv("VESTRAL_REGISTRY_OVERLAY"); }
};

}  // namespace

TEST(RegistryOverlay, OverlayValuesWinAndTheRestShowsThrough) {
  struct Case {
    const char* name;
    const char* root;     // values in the root's file, nullptr for no file
    const char* overlay;  // values in the overlay, nullptr for no overlay file
    const char* overlayKey;
    const char* level;  // DebugLevel and DebugFile as queried
    const char* file;
  };
  const Case cases[] = {
      {"overlay replaces one value", "\"DebugLevel\"=\"1\"\n\"DebugFile\"=\"c:\\\\a.txt\"\n",
       "\"DebugLevel\"=\"5\"\n", kLogKey, "5", "c:\\a.txt"},
      {"key only in the overlay", nullptr, "\"DebugLevel\"=\"3\"\n\"DebugFile\"=\"/tmp/b\"\n",
       kLogKey, "3", "/tmp/b"},
      {"overlay of another key", "\"DebugLevel\"=\"2\"\n", "\"DebugLevel\"=\"5\"\n",
       "Software\\Other", "2", "(none)"},
      {"overlay file missing", "\"DebugLevel\"=\"2\"\n", nullptr, kLogKey, "2", "(none)"},
      {"neither", nullptr, nullptr, kLogKey, "(no key)", "(no key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    if (c.root != nullptr) root.WriteFile("registry.reg", RegistryText(kLogKey, c.root));
    if (c.overlay != nullptr) root.WriteFile("overlay.reg", RegistryText(c.overlayKey, c.overlay));
    ScopedOverlay overlay(root.File("overlay.reg"));
    EXPECT_EQ(Query("DebugLevel"), c.level);
    EXPECT_EQ(Query("DebugFile"), c.file);
  }
}

// One process logs as its overlay says while another, on the same root, follows the root's
// registry, which stays as it was.
TEST(RegistryOverlay, AppliesToTheProcessThatNamesIt) {
  TempRoot root;
  root.SetLogValues({{"DebugLevel", "1"}, {"DebugFile", root.File("root.log")}});
  const std::string registry = root.ReadFile("registry.reg");
  root.WriteFile("overlay.reg", RegistryText(kLogKey, "\"DebugLevel\"=\"4\"\n\"DebugFile\"=\"" +
                                                          root.File("overlay.log") + "\"\n"));
  Agent overlaid(true, {"VESTRAL_REGISTRY_OVERLAY=" + root.File("overlay.reg")});
  Agent plain;
  overlaid.Quit();
  plain.Quit();

  const std::string overlayLog = root.ReadFile("overlay.log");
  const std::string rootLog = root.ReadFile("root.log");
  EXPECT_NE(overlayLog.find("opened log level 4"), std::string::npos) << overlayLog;
  EXPECT_NE(overlayLog.find("SetNewProcessID>> new process"), std::string::npos) << overlayLog;
  EXPECT_NE(rootLog.find("opened log level 1"), std::string::npos) << rootLog;
  EXPECT_EQ(rootLog.find("opened log level 4"), std::string::npos) << rootLog;
  EXPECT_EQ(root.ReadFile("registry.reg"), registry);
}
