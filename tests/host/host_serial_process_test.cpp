// Serial handles across real processes: a duplicate is the same open device, with the same
// settings, time-outs and input queue; duplication out of a process that has gone, or that
// may not be opened, fails as on Windows.
//
// The other process is this test program started again with VESTRAL_HOST_SERIAL_HELPER set:
// it then runs one helper command (below) before the tests would start, and exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/serial/network/telnet_com_port.h"
#include "host/serial/serial_device.h"
#include "host/win32_host.h"
#include "scripted_peer.h"
#include "telnet_peer.h"
#include "test_support.h"

extern char** environ;

using testing_support::Eventually;
using testing_support::ScriptedPeer;
using testing_support::TelnetPeer;
using testing_support::TempRoot;
using Bytes = std::vector<std::uint8_t>;

namespace {

unsigned long EnvNumber(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? 0 : std::strtoul(text, nullptr, 0);
}

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string WaitForLine() {
  char line[256] = {};
  if (std::fgets(line, sizeof line, stdin) == nullptr) return "";
  return line;
}

// Reads in small pieces until a read finds nothing once `sent` says the sender is done; the
// bytes as hex. `first` is called when the first bytes have come.
std::string Drain(
    HANDLE port, const std::function<bool()>& sent, const std::function<void()>& first = [] {}) {
  COMMTIMEOUTS timeouts = {0, 0, 200, 0, 0};
  SetCommTimeouts(port, &timeouts);
  std::string text;
  for (int round = 0;; ++round) {
    BYTE buffer[7];
    DWORD got = 0;
    const bool done = sent();
    if (!ReadFile(port, buffer, static_cast<DWORD>(1 + round % 7), &got, nullptr)) break;
    if (got > 0 && text.empty()) first();
    for (DWORD i = 0; i < got; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", buffer[i]);
      text += two;
    }
    if (got == 0 && done) break;
  }
  return text;
}

// Whether the parent has written a line to this helper (without taking it).
bool LineWaiting() {
  pollfd input = {0, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0;
}

// Helper commands, run in the other process:
//   open          opens COM3, sets time-outs 0,1,75,2,25, says its handle, waits for a line
//   duplicate     duplicates SOURCE_HANDLE out of SOURCE_PID, reports what it sees of the
//                 device, reads READ_COUNT bytes, writes 0xC1 0xC2, sets time-outs 0,0,333,0,0
//   try-duplicate only the duplication, reporting the error; as USER_ID when given
//   drain         duplicates as above, says "ready", reads what comes, says "reading" at its
//                 first bytes, ends when a read finds nothing after the parent's line, says
//                 what it read, then writes 0xFF 0x0D 0xFF
//   purge         duplicates as above and purges the input (abort and clear)
//   die-holding-lock  duplicates as above, takes the device record's lock and ends with it
int RunHelper(const std::string& command) {
  if (command == "open") {
    HANDLE port = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return 2;
    COMMTIMEOUTS timeouts = {0, 1, 75, 2, 25};
    SetCommTimeouts(port, &timeouts);
    Say("handle " + std::to_string(reinterpret_cast<std::intptr_t>(port)));
    WaitForLine();
    return 0;
  }
  const pid_t sourcePid = static_cast<pid_t>(EnvNumber("SOURCE_PID"));
  HANDLE sourceHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(EnvNumber("SOURCE_HANDLE")));
  if (const unsigned long user = EnvNumber("USER_ID"); user != 0) {
    if (::setgid(static_cast<gid_t>(user)) != 0 || ::setuid(static_cast<uid_t>(user)) != 0) return 3;
  }
  HANDLE source = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(sourcePid));
  HANDLE port = nullptr;
  if (!DuplicateHandle(source, sourceHandle, GetCurrentProcess(), &port, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    Say("error " + std::to_string(GetLastError()));
    return 0;
  }
  if (command == "try-duplicate") {
    Say("ok");
    return 0;
  }
  if (command == "die-holding-lock") {
    auto device = host::FindHandleOf<host::SerialObject>(port, host::ObjectKind::Serial);
    new host::SerialRecordLock(device->record());  // never released: the process dies with it
    Say("locked");
    std::_Exit(0);
  }
  if (command == "purge") {
    Say(PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR) ? "purged" : "failed");
    return 0;
  }
  if (command == "drain") {
    Say("ready");
    Say("drained " + Drain(port, LineWaiting, [] { Say("reading"); }));
    const BYTE bytes[3] = {0xFF, 0x0D, 0xFF};
    DWORD written = 0;
    WriteFile(port, bytes, 3, &written, nullptr);
    Say("wrote " + std::to_string(written));
    return 0;
  }
  COMMTIMEOUTS timeouts = {};
  GetCommTimeouts(port, &timeouts);
  DCB dcb = {};
  GetCommState(port, &dcb);
  DWORD errors = 0;
  COMSTAT status = {};
  ClearCommError(port, &errors, &status);
  Say("timeouts " + std::to_string(timeouts.ReadTotalTimeoutMultiplier) + " " +
      std::to_string(timeouts.ReadTotalTimeoutConstant) + " " +
      std::to_string(timeouts.WriteTotalTimeoutConstant) + " baud " + std::to_string(dcb.BaudRate) +
      " waiting " + std::to_string(status.cbInQue));
  const DWORD count = static_cast<DWORD>(EnvNumber("READ_COUNT"));
  std::vector<BYTE> buffer(count);
  DWORD got = 0;
  ReadFile(port, buffer.data(), count, &got, nullptr);
  std::string text = "read";
  for (DWORD i = 0; i < got; ++i) text += " " + std::to_string(buffer[i]);
  Say(text);
  const BYTE answer[2] = {0xC1, 0xC2};
  DWORD written = 0;
  WriteFile(port, answer, 2, &written, nullptr);
  COMMTIMEOUTS mine = {0, 0, 333, 0, 0};
  SetCommTimeouts(port, &mine);
  CloseHandle(port);
  Say("written " + std::to_string(written));
  return 0;
}

[[maybe_unused]] const bool helperRan = [] {
  if (const char* command = std::getenv("VESTRAL_HOST_SERIAL_HELPER")) std::_Exit(RunHelper(command));
  return false;
}();

// This test program as a helper process, talking over its standard streams.
class Helper {
 public:
  Helper(const std::string& command, const std::vector<std::string>& extra) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> variables = {"VESTRAL_HOST_SERIAL_HELPER=" + command};
    for (char** e = environ; *e != nullptr; ++e) variables.emplace_back(*e);
    variables.insert(variables.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
  }
  ~Helper() {
    ::close(toChild_);
    ::close(fromChild_);
    if (pid_ > 0) Wait();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd readable = {fromChild_, POLLIN, 0};
      if (::poll(&readable, 1, 30000) <= 0) return line;
      char c = 0;
      if (::read(fromChild_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  void WriteLine() { [[maybe_unused]] const ssize_t written = ::write(toChild_, "\n", 1); }
  // Waits for the end (the process is reaped); returns its exit status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the end, leaving the process unreaped.
  void WaitUnreaped() {
    siginfo_t info = {};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
};

std::string HandleText(HANDLE handle) { return std::to_string(reinterpret_cast<std::intptr_t>(handle)); }

HANDLE OpenCom3() {
  return CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OVERLAPPED, nullptr);
}

std::size_t DeviceRecords(const TempRoot& root) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root.File("serial"))) {
    if (entry.path().filename().string()[0] != '.') ++count;
  }
  return count;
}

DWORD InQueue(HANDLE port) {
  DWORD errors = 0;
  COMSTAT status = {};
  ClearCommError(port, &errors, &status);
  return status.cbInQue;
}

}  // namespace

TEST(HostSerialProcess, ADuplicateInAnotherProcessIsTheSameDevice) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  HANDLE port = OpenCom3();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS timeouts = {0, 7, 150, 0, 40};
  ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
  DCB dcb = {};
  ASSERT_TRUE(GetCommState(port, &dcb));
  dcb.BaudRate = 19200;
  ASSERT_TRUE(SetCommState(port, &dcb));
  peer.Send({10, 20, 30, 40, 50});
  ASSERT_TRUE(Eventually([&] { return InQueue(port) == 5; }));

  Helper helper("duplicate", {"SOURCE_PID=" + std::to_string(::getpid()), "SOURCE_HANDLE=" + HandleText(port),
                              "READ_COUNT=3"});
  // The other process sees this one's time-outs, line and input queue, and takes its bytes
  // from the same queue.
  EXPECT_EQ(helper.ReadLine(), "timeouts 7 150 40 baud 19200 waiting 5");
  EXPECT_EQ(helper.ReadLine(), "read 10 20 30");
  EXPECT_EQ(helper.ReadLine(), "written 2");
  EXPECT_EQ(helper.Wait(), 0);
  EXPECT_EQ(InQueue(port), 2u);
  ASSERT_TRUE(GetCommTimeouts(port, &timeouts));
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 333u);

  // Its writes went down the same connection, and its close left the device open here.
  EXPECT_TRUE(Eventually([&] { return peer.Received() == Bytes{0xC1, 0xC2}; }));
  EXPECT_EQ(peer.Connections(), 1);
  BYTE rest[2] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(port, rest, 2, &got, nullptr));
  EXPECT_EQ(Bytes(rest, rest + got), (Bytes{40, 50}));
  EXPECT_TRUE(WriteFile(port, rest, 1, &got, nullptr));
  EXPECT_TRUE(Eventually([&] { return peer.Received() == Bytes{0xC1, 0xC2, 40}; }));
  // The device's record goes with its last handle.
  EXPECT_EQ(DeviceRecords(root), 1u);
  CloseHandle(port);
  EXPECT_EQ(DeviceRecords(root), 0u);
}

TEST(HostSerialProcess, DuplicatingOutOfAnotherProcessFindsItsDeviceRecord) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  Helper holder("open", {});
  const std::string said = holder.ReadLine();
  ASSERT_EQ(said.rfind("handle ", 0), 0u) << said;
  HANDLE source = reinterpret_cast<HANDLE>(std::strtol(said.c_str() + 7, nullptr, 10));

  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(holder.pid()));
  ASSERT_NE(process, nullptr);
  HANDLE port = nullptr;
  ASSERT_TRUE(DuplicateHandle(process, source, GetCurrentProcess(), &port, 0, FALSE, DUPLICATE_SAME_ACCESS));
  COMMTIMEOUTS timeouts = {};
  ASSERT_TRUE(GetCommTimeouts(port, &timeouts));
  EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, 75u);
  EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 2u);

  // The holder's end leaves the duplicate working; the process handle tells of the end.
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  holder.WriteLine();
  EXPECT_EQ(WaitForSingleObject(process, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(holder.Wait(), 0);
  const BYTE byte = 0x5A;
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(port, &byte, 1, &written, nullptr));
  EXPECT_TRUE(Eventually([&] { return peer.Received() == Bytes{0x5A}; }));
  EXPECT_EQ(peer.Connections(), 1);
  CloseHandle(port);
  CloseHandle(process);
}

TEST(HostSerialProcess, DuplicationFailsAsWindowsDoes) {
  TempRoot root;
  ScriptedPeer peer(root, 3);

  // A process that has ended, not yet reaped: its handle was opened while it ran.
  {
    Helper holder("open", {});
    const std::string said = holder.ReadLine();
    HANDLE source = reinterpret_cast<HANDLE>(std::strtol(said.c_str() + 7, nullptr, 10));
    HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(holder.pid()));
    ASSERT_NE(process, nullptr);
    HANDLE port = nullptr;
    // A live process without that handle open.
    EXPECT_FALSE(DuplicateHandle(process, reinterpret_cast<HANDLE>(std::intptr_t{900}), GetCurrentProcess(),
                                 &port, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    holder.WriteLine();
    holder.WaitUnreaped();
    EXPECT_FALSE(DuplicateHandle(process, source, GetCurrentProcess(), &port, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const pid_t pid = holder.pid();
    holder.Wait();
    // Gone altogether: the process cannot be opened, and nothing is duplicated from "no process".
    EXPECT_EQ(OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(pid)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(DuplicateHandle(nullptr, source, GetCurrentProcess(), &port, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(process);
  }

  // A process of another account may not take this one's handles.
  if (::geteuid() == 0) {
    HANDLE port = OpenCom3();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    Helper other("try-duplicate", {"SOURCE_PID=" + std::to_string(::getpid()), "SOURCE_HANDLE=" + HandleText(port),
                                   "USER_ID=65534"});
    EXPECT_EQ(other.ReadLine(), "error " + std::to_string(ERROR_ACCESS_DENIED));
    EXPECT_EQ(other.Wait(), 0);
    CloseHandle(port);
  }
}

TEST(HostSerialProcess, DuplicatesWithinAProcessShareTheDevice) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  HANDLE port = OpenCom3();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  HANDLE self = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  HANDLE copies[2] = {};
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), port, GetCurrentProcess(), &copies[0], 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ASSERT_TRUE(DuplicateHandle(self, port, self, &copies[1], 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(copies[0], port);
  COMMTIMEOUTS timeouts = {0, 0, 123, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(copies[1], &timeouts));
  ASSERT_TRUE(CloseHandle(port));
  COMMTIMEOUTS seen = {};
  ASSERT_TRUE(GetCommTimeouts(copies[0], &seen));
  EXPECT_EQ(seen.ReadTotalTimeoutConstant, 123u);
  const BYTE byte = 7;
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(copies[0], &byte, 1, &written, nullptr));
  EXPECT_TRUE(Eventually([&] { return peer.Received() == Bytes{7}; }));
  EXPECT_EQ(peer.Connections(), 1);
  CloseHandle(copies[0]);
  CloseHandle(copies[1]);
  CloseHandle(self);
}

// Two processes reading one device take every byte once: the device's stream (a simulated
// device's frames, or a network port's Telnet, cut anywhere and with notices between the data)
// is parsed only into the shared queue, never split between processes, never lost. What the
// other process writes goes down the same connection, 0xFF and all.
TEST(HostSerialProcess, TwoProcessesReadingOneDeviceShareItsQueue) {
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "network port" : "simulated device");
    TempRoot root;
    std::optional<ScriptedPeer> simulated;
    std::optional<TelnetPeer> remote;
    std::function<void(const Bytes&)> send;
    std::function<Bytes()> received;
    if (network) {
      remote.emplace(root, 3);
      send = [&](const Bytes& bytes) {
        Bytes stream = TelnetPeer::Escaped(bytes);
        const Bytes notice = TelnetPeer::Subnegotiation(
            telnet::kServerOffset + telnet::kNotifyModemState, {telnet::kModemDsr});
        stream.insert(stream.begin() + static_cast<long>(stream.size() / 2), notice.begin(),
                      notice.end());
        for (std::size_t at = 0; at < stream.size(); at += 3) {
          remote->SendRaw(
              Bytes(stream.begin() + static_cast<long>(at),
                    stream.begin() + static_cast<long>(std::min(stream.size(), at + 3))));
        }
      };
      received = [&] { return remote->Received(); };
    } else {
      simulated.emplace(root, 3);
      send = [&](const Bytes& bytes) { simulated->Send(bytes); };
      received = [&] { return simulated->Received(); };
    }
    HANDLE port = OpenCom3();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    Helper reader(
        "drain", {"SOURCE_PID=" + std::to_string(::getpid()), "SOURCE_HANDLE=" + HandleText(port)});
    ASSERT_EQ(reader.ReadLine(), "ready");
    // The helper reads the first frames alone, then both read while the rest come.
    Bytes sent;
    const auto sendFrames = [&](int from, int to) {
      for (int frame = from; frame < to; ++frame) {
        Bytes bytes(static_cast<std::size_t>(frame % 23 + 1));
        for (std::uint8_t& byte : bytes)
          byte = static_cast<std::uint8_t>(sent.size() + (&byte - bytes.data()));
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        send(bytes);
      }
    };
    sendFrames(0, 20);
    ASSERT_EQ(reader.ReadLine(), "reading");
    std::atomic<bool> allSent{false};
    std::string mine;
    std::thread drain([&] { mine = Drain(port, [&] { return allSent.load(); }); });
    sendFrames(20, 300);
    allSent = true;
    reader.WriteLine();
    const std::string theirs = reader.ReadLine();
    drain.join();
    ASSERT_EQ(theirs.rfind("drained ", 0), 0u) << theirs;
    std::vector<int> counts(256, 0);
    std::size_t counted = 0;
    for (const std::string& text : {theirs.substr(8), mine}) {
      for (std::size_t at = 0; at + 1 < text.size(); at += 2, ++counted)
        ++counts[std::stoi(text.substr(at, 2), nullptr, 16)];
    }
    // What neither took is queued, or still on its way: a drain ends at the first read that
    // finds nothing once all is sent, and on a busy machine that can come before the end.
    // Take the rest as it comes, until every byte sent is counted; a lost byte keeps it short,
    // a doubled one leaves another's count short.
    bool readFailed = false;
    Eventually([&] {
      if (counted >= sent.size()) return true;
      std::vector<BYTE> left(std::min<std::size_t>(InQueue(port), sent.size() - counted));
      DWORD got = 0;
      if (!left.empty() &&
          !ReadFile(port, left.data(), static_cast<DWORD>(left.size()), &got, nullptr)) {
        readFailed = true;
      }
      for (DWORD i = 0; i < got; ++i) ++counts[left[i]];
      counted += got;
      return readFailed;
    });
    ASSERT_FALSE(readFailed);
    EXPECT_EQ(InQueue(port), 0u) << "more bytes came than were sent";
    std::vector<int> expected(256, 0);
    for (std::uint8_t byte : sent) ++expected[byte];
    EXPECT_EQ(counts, expected);
    EXPECT_FALSE(theirs.substr(8).empty());
    EXPECT_EQ(reader.ReadLine(), "wrote 3");
    EXPECT_EQ(reader.Wait(), 0);
    EXPECT_TRUE(Eventually([&] { return received() == Bytes{0xFF, 0x0D, 0xFF}; }));
    if (network) {
      EXPECT_EQ(remote->Connections(), 1);
      DWORD modem = 0;
      EXPECT_TRUE(GetCommModemStatus(port, &modem));
      EXPECT_EQ(modem, static_cast<DWORD>(MS_DSR_ON));
    }
    CloseHandle(port);
  }
}

// A purge in any process that holds the device ends the reads pending on it everywhere.
TEST(HostSerialProcess, APurgeInAnotherProcessAbortsThisOnesRead) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  HANDLE port = OpenCom3();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS none = {0, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port, &none));
  OVERLAPPED record = {};
  record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BYTE buffer[4] = {};
  DWORD got = 99;
  ASSERT_FALSE(ReadFile(port, buffer, 4, &got, &record));
  ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  peer.Send({1, 2, 3});
  Helper purger("purge", {"SOURCE_PID=" + std::to_string(::getpid()), "SOURCE_HANDLE=" + HandleText(port)});
  EXPECT_EQ(purger.ReadLine(), "purged");
  EXPECT_EQ(WaitForSingleObject(record.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_FALSE(GetOverlappedResult(port, &record, &got, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_LE(got, 3u);
  EXPECT_EQ(InQueue(port), 0u);
  EXPECT_EQ(purger.Wait(), 0);
  CloseHandle(record.hEvent);
  CloseHandle(port);
}

// A holder that dies inside the device's lock does not stop the device for the others.
TEST(HostSerialProcess, AHolderThatDiesHoldingTheDeviceLockDoesNotStopTheDevice) {
  TempRoot root;
  ScriptedPeer peer(root, 3);
  HANDLE port = OpenCom3();
  ASSERT_NE(port, INVALID_HANDLE_VALUE);
  Helper dying("die-holding-lock", {"SOURCE_PID=" + std::to_string(::getpid()), "SOURCE_HANDLE=" + HandleText(port)});
  EXPECT_EQ(dying.ReadLine(), "locked");
  EXPECT_EQ(dying.Wait(), 0);
  DCB dcb = {};
  EXPECT_TRUE(GetCommState(port, &dcb));
  peer.Send({1});
  EXPECT_TRUE(Eventually([&] { return InQueue(port) == 1; }));
  CloseHandle(port);
}
