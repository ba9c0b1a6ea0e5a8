// A serial port opened through the host layer as the port layer keeps one: the handle, and one
// overlapped record with its event for each direction.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/win32_host.h"

namespace testing_support {

inline HANDLE OpenComPort(int port) {
  const std::string name = "COM" + std::to_string(port);
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

struct OverlappedPort {
  using Bytes = std::vector<std::uint8_t>;

  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED read = {};
  OVERLAPPED write = {};

  explicit OverlappedPort(int number) {
    handle = OpenComPort(number);
    read.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    write.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~OverlappedPort() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    CloseHandle(read.hEvent);
    CloseHandle(write.hEvent);
  }
  OverlappedPort(const OverlappedPort&) = delete;
  OverlappedPort& operator=(const OverlappedPort&) = delete;

  // Starts a read, which must pend.
  void StartRead(void* buffer, DWORD length) {
    DWORD got = 99;
    ASSERT_FALSE(ReadFile(handle, buffer, length, &got, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  void StartWrite(const Bytes& bytes) {
    DWORD sent = 99;
    ASSERT_FALSE(WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &sent, &write));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  // Waits for the record's event, then takes its result without waiting.
  BOOL Finish(OVERLAPPED& record, DWORD& transferred) {
    EXPECT_EQ(WaitForSingleObject(record.hEvent, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    return GetOverlappedResult(handle, &record, &transferred, FALSE);
  }
  // Reads `length` bytes, or what has come when a 2 s time-out ends the read.
  Bytes Read(DWORD length) {
    COMMTIMEOUTS timeouts = {0, 0, 2000, 0, 0};
    EXPECT_TRUE(SetCommTimeouts(handle, &timeouts));
    Bytes buffer(length);
    DWORD got = 0;
    StartRead(buffer.data(), length);
    EXPECT_TRUE(Finish(read, got));
    buffer.resize(got);
    return buffer;
  }
  BOOL Write(const Bytes& bytes, DWORD& written) {
    StartWrite(bytes);
    return Finish(write, written);
  }
};

}  // namespace testing_support
