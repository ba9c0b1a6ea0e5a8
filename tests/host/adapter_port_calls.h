// The port calls of the adapter link as the debug log shows them from level 4 on, one short
// line each and in order: "flush", "write E3 0F 95", "read 2", "rate 115200", "break 60",
// "power 360", "extra 1" (bytes left waiting after a read). A write or read with a time-out
// other than the default one shows it: "read 1 timeout 10".
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "adapter_fixture.h"

namespace adapter_testing {

using Calls = std::vector<std::string>;
using FaultSetting = std::function<void(sim::Faults&)>;

inline Calls PortCalls(const std::string& log) {
  Calls calls;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    int port = 0;
    char name[32] = {};
    int used = 0;
    if (std::sscanf(line.c_str(), "__VESCOMX_%d_%31[A-Za-z]>> %n", &port, name, &used) != 2) {
      continue;
    }
    const std::string call = name;
    const char* rest = line.c_str() + used;
    int first = 0;
    int second = 0;
    const auto timeout = [](int value) {
      return value == -1 ? std::string() : " timeout " + std::to_string(value);
    };
    if (call == "FlushCOM") {
      calls.push_back("flush");
    } else if (call == "WriteCOM" &&
               std::sscanf(rest, "length %d, timeout %d", &first, &second) == 2) {
      // The bytes follow on the next line: "  send:    E3 0F 95 ".
      std::string bytes;
      std::getline(in, bytes);
      const std::size_t start = bytes.find_first_not_of(' ', bytes.find(':') + 1);
      const std::size_t end = bytes.find_last_not_of(' ');
      bytes = start == std::string::npos ? std::string() : bytes.substr(start, end - start + 1);
      calls.push_back("write " + bytes + timeout(second));
    } else if (call == "ReadCOM" &&
               std::sscanf(rest, "length %d, timeout %d", &first, &second) == 2) {
      calls.push_back("read " + std::to_string(first) + timeout(second));
    } else if (call == "ReadCOM" && std::sscanf(rest, "found %d bytes extra", &first) == 1) {
      calls.push_back("extra " + std::to_string(first));
    } else if (call == "SetupCOM" && std::sscanf(rest, "baud %d", &first) == 1) {
      calls.push_back("rate " + std::to_string(first));
    } else if (call == "BreakCOM" && std::sscanf(rest, "length %d", &first) == 1) {
      calls.push_back("break " + std::to_string(first));
    } else if (call == "PowerCOM" && std::sscanf(rest, "length %d", &first) == 1) {
      calls.push_back("power " + std::to_string(first));
    }
  }
  return calls;
}

// Whether `calls` holds `part` as a run of consecutive calls.
inline bool HoldsRun(const Calls& calls, const Calls& part) {
  if (part.size() > calls.size()) return false;
  for (std::size_t at = 0; at + part.size() <= calls.size(); ++at) {
    if (std::equal(part.begin(), part.end(), calls.begin() + static_cast<std::ptrdiff_t>(at))) {
      return true;
    }
  }
  return false;
}

inline std::string Joined(const Calls& calls) {
  std::string text;
  for (const std::string& call : calls) text += "  " + call + "\n";
  return text;
}

// An adapter test with the log at level 4 (or the one given), the port set up, and a mark from
// which the trace and the port calls are read.
class LoggedAdapterTest : public AdapterTest {
 protected:
  explicit LoggedAdapterTest(int logLevelToUse = 4, sim::EmulatorConfig config = {})
      : AdapterTest(std::move(config), logLevelToUse) {}

  void SetUp() override {
    AdapterTest::SetUp();
    if (HasFatalFailure()) return;
    SetUpPort();
    mark_ = LogText(root).size();
  }

  // From here on: an empty trace and no port calls.
  void Mark() {
    ClearTrace();
    mark_ = LogText(root).size();
  }
  Calls CallsSinceMark() { return PortCalls(LogText(root).substr(mark_)); }
  std::string LogSinceMark() { return LogText(root).substr(mark_); }

  // Waits until the adapter has seen every byte and line change this process sent: a string
  // that is not answered may still be on its way when the call that wrote it returns.
  void AwaitWritten() { EXPECT_TRUE(adapter->Settle()) << "the adapter did not take it all in"; }

  void SetFaults(const FaultSetting& setting) {
    if (setting) chip().WithFaults([&](sim::Faults& faults) { setting(faults); });
  }
  void ClearFaults() {
    chip().WithFaults([](sim::Faults& faults) { faults.Clear(); });
  }

  // The start of a step: a pulse in force (set with ZNMivelLevel), the adapter in data mode,
  // the faults, then the mark.
  void Prepare(std::int16_t level, bool dataMode, const FaultSetting& fault) {
    if (level != 0) {
      ASSERT_EQ(ZNMivelLevel(session, 0, level, 0), level);
    }
    if (dataMode) {
      ASSERT_NO_FATAL_FAILURE(EnterDataMode());
    }
    SetFaults(fault);
    Mark();
  }

  // The adapter put into data mode as an operation would do it: the switch that SetMode
  // places, written alone.
  void EnterDataMode() {
    unsigned char toData = 0;
    ASSERT_EQ(SetMode(kPort, &toData, kDataMode), 1);
    ASSERT_EQ(WriteCOM(kPort, kDefaultTimeout, 1, &toData), 1);
    ASSERT_TRUE(
        testing_support::Eventually([&] { return chip().Status().mode == sim::ChipMode::kData; }));
  }

  // The session's log prefix, e.g. "__VESLINK_00000201_ZNMivelLevel>> ".
  std::string LinkLine(const char* lead, const char* operation) const {
    char text[64];
    std::snprintf(text, sizeof text, "%sVESLINK_%08X_%s>> ", lead, static_cast<unsigned>(session),
                  operation);
    return text;
  }

 private:
  std::size_t mark_ = 0;
};

}  // namespace adapter_testing
