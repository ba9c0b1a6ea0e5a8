// Two threads of one process, each with its own session on its own port, working at the same
// time: resets, whole search walks (through the sibling library) and blocks that read a
// device's memory. Each must get its own bus's answers. The per-process records that the two
// share (the reset's extra check, the sibling binding, the delay timer) must not mix them up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exports/exports.h"
#include "search_reference.h"
#include "shared/shared_state.h"
#include "sim/socket_transport.h"
#include "test_support.h"

namespace {

constexpr std::int32_t kPermanent = 1;
constexpr int kRounds = 15;

sim::Bus BusOfPort(int port) {
  sim::Bus bus;
  for (int k = 0; k < 3; ++k) {
    // COM2's third device is alarming: its resets raise the process's extra-check flag, which
    // COM1's resets then use.
    sim::Device device(
        sim::MakeIdentity(k == 1 ? 0x10 : 0x28,
                          0x100u * static_cast<unsigned>(port) + static_cast<unsigned>(k)),
        port == 2 && k == 2);
    for (std::size_t i = 0; i < sim::kMemorySize; ++i) {
      device.memory()[i] = static_cast<std::uint8_t>(port * 50 + k * 17 + static_cast<int>(i));
    }
    bus.Add(device);
  }
  return bus;
}

// One caller's work on its port; returns what went wrong, or nothing.
std::string Work(int port, const sim::Bus& bus, std::int16_t presence) {
  std::int32_t flags = kPermanent;
  const std::int32_t session = ZNExtendedStartSession(port, 0, &flags);
  if (session == 0) return "no session";
  std::string failure;
  if (ZNSetup(session) != 1) failure = "set-up failed";
  const std::vector<sim::Identity> walk = search_testing::Sorted(bus.devices());
  const sim::Device& device = bus.devices().front();
  for (int round = 0; round < kRounds && failure.empty(); ++round) {
    const std::int16_t reset = ZNTouchReset(session);
    if (reset != presence)
      failure = "reset gave " + std::to_string(reset) + " in round " + std::to_string(round);
    VestralSearchState state = {};
    for (std::size_t i = 0; i < walk.size() && failure.empty(); ++i) {
      const std::int16_t found = i == 0 ? ZNFirst(session, &state) : ZNNext(session, &state);
      if (found != 1 || std::memcmp(PortRecord[port].romId, walk[i].data(), 8) != 0 ||
          std::memcmp(state.romId, walk[i].data(), 8) != 0) {
        failure = "search walk";
      }
    }
    if (failure.empty() && ZNNext(session, &state) != 0) failure = "walk did not end";

    std::vector<std::uint8_t> block = {0x55};
    block.insert(block.end(), device.id().begin(), device.id().end());
    block.insert(block.end(), {0xAA, static_cast<std::uint8_t>(round)});
    block.resize(block.size() + 16, 0xFF);
    std::vector<std::uint8_t> expected(block.begin(), block.begin() + 11);
    for (int i = 0; i < 16; ++i)
      expected.push_back(device.memory()[(round + i) % sim::kMemorySize]);
    const auto length = static_cast<std::int32_t>(block.size());
    if (failure.empty() &&
        (ZNBlockIO(session, block.data(), length) != length || block != expected)) {
      failure = "block answers";
    }
  }
  ZNEndSession(session);
  return failure.empty() ? failure : "COM" + std::to_string(port) + ": " + failure;
}

TEST(TwoThreads, EachOnItsOwnPortGetsItsOwnBusAnswers) {
  testing_support::TempRoot root;
  ::setenv("VESTRAL_HOST_VESFIL", testing_support::BuildPath("libvesfil.so").c_str(), 1);
  std::vector<sim::Bus> buses = {BusOfPort(1), BusOfPort(2)};
  std::vector<std::unique_ptr<sim::SocketAdapter>> adapters;
  for (int port = 1; port <= 2; ++port) {
    sim::EmulatorConfig config;
    config.bus = buses[static_cast<std::size_t>(port - 1)];
    adapters.push_back(std::make_unique<sim::SocketAdapter>(
        root.File("com" + std::to_string(port) + ".sock"), config));
    ASSERT_TRUE(sim::LinkComPort(root.path(), port, adapters.back()->path()));
  }
  testing_support::AttachedLibrary library;

  std::string failures[2];
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int port = 1; port <= 2; ++port) {
    threads.emplace_back([&, port] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      failures[port - 1] = Work(port, buses[static_cast<std::size_t>(port - 1)], port == 2 ? 2 : 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
  // Each adapter saw all of its caller's work.
  for (const auto& adapter : adapters) EXPECT_GT(adapter->emulator().Writes(), 5u * kRounds);
}

}  // namespace
