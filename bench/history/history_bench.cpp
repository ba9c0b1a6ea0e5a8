// vestral-history-bench: how fast serve's history stores a round and gives one sensor's week,
// on a file of its own (in a folder it makes and removes, or the one given). Prints figures;
// passes or fails nothing.
//
// Usage: vestral-history-bench [--rounds N] [--keep FILE]
//   --rounds N   rounds of 150 sensors to store (default 2000)
//   --keep FILE  write the week of ten sensors (28.000000000001.xx and on, at 10 s rounds,
//                ending now) to FILE, replacing it, and leave it there: the page's benchmark
//                in the browser reads it
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/private_folder.h"
#include "services/history.h"
#include "services/web_page.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration time) {
  return std::chrono::duration<double, std::milli>(time).count();
}

void PrintFigures(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto at = [&](double share) {
    return times[std::min(times.size() - 1,
                          static_cast<std::size_t>(share * static_cast<double>(times.size())))];
  };
  std::printf("%-46s median %7.3f ms  p99 %7.3f ms  max %7.3f ms  (%zu runs)\n", what, at(0.5),
              at(0.99), times.back(), times.size());
}

// An identity with its CRC, as the bus gives it.
Id Sensor(unsigned serial) {
  Id id{0x28, static_cast<std::uint8_t>(serial), static_cast<std::uint8_t>(serial >> 8), 0, 0, 0, 0,
        0};
  std::uint8_t crc = 0;
  for (int i = 0; i < 7; ++i) {
    crc ^= id[static_cast<std::size_t>(i)];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1;
  }
  id[7] = crc;
  return id;
}

Round SensorsRound(unsigned count, double celsius) {
  Round round;
  for (unsigned serial = 1; serial <= count; ++serial) {
    Reading reading;
    reading.id = Sensor(serial);
    reading.kind = VESDEV_KIND_TEMPERATURE;
    reading.status = VESDEV_OK;
    reading.celsius = celsius + static_cast<double>(serial) * 0.0625;
    round.devices.push_back(reading);
  }
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--keep") == 0) keep = argv[i + 1];
  }
  PrivateFolder folder;
  std::string error;
  if (!folder.Make("history-bench", error)) {
    std::fprintf(stderr, "vestral-history-bench: %s\n", error.c_str());
    return 1;
  }
  const std::int64_t now = NowMs();

  // A round of 150 sensors, one transaction each, into a file that grows as serve's does.
  {
    HistoryWriter writer(folder.File("rounds.sqlite"), 30);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const Round round = SensorsRound(150, 20 + (i % 40) * 0.25);
      const auto began = Clock::now();
      if (!writer.Store(now - (rounds - i) * 10000LL, 1, round)) {
        std::fprintf(stderr, "vestral-history-bench: %s\n", writer.error().c_str());
        return 1;
      }
      times.push_back(Milliseconds(Clock::now() - began));
      writer.Tidy();  // as serve does, once the round's readings are served
    }
    PrintFigures("store a round of 150 sensors", times);
  }

  // A week of one sensor at 10 s rounds, beside nine others, queried and written as the page's
  // API writes it.
  const std::string weekFile = keep.empty() ? folder.File("week.sqlite") : keep;
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((weekFile + suffix).c_str());
  constexpr int kWeekRounds = 7 * 24 * 360;
  {
    HistoryWriter writer(weekFile, 30);
    const auto began = Clock::now();
    for (int i = 0; i < kWeekRounds; ++i) {
      const Round round =
          SensorsRound(10, 18 + 4 * ((i / 360) % 24 < 12 ? 1 : -1) + (i % 360) * 0.005);
      if (!writer.Store(now - (kWeekRounds - i) * 10000LL, 1, round)) {
        std::fprintf(stderr, "vestral-history-bench: %s\n", writer.error().c_str());
        return 1;
      }
      writer.Tidy();
    }
    std::printf("%-46s %.1f s for %d rounds of 10 sensors\n", "(made a week's file)",
                std::chrono::duration<double>(Clock::now() - began).count(), kWeekRounds);
  }
  const std::string device = FormatIdentity(Sensor(1).data());
  std::vector<double> queries;
  std::vector<double> answers;
  std::size_t rows = 0;
  PageSite site(1, weekFile);
  const std::string since = std::to_string(now - 7LL * 24 * 3600 * 1000);
  const std::string until = std::to_string(now);
  for (int i = 0; i < 20; ++i) {
    HistoryReader reader;
    std::vector<StoredReading> found;
    auto began = Clock::now();
    if (!reader.Open(weekFile, error) ||
        !reader.Readings(device, now - 7LL * 24 * 3600 * 1000, now, found, error)) {
      std::fprintf(stderr, "vestral-history-bench: %s\n", error.c_str());
      return 1;
    }
    queries.push_back(Milliseconds(Clock::now() - began));
    rows = found.size();
    HttpReply reply;
    began = Clock::now();
    site.Answer(
        "/api/history",
        [&](const char* name) -> const char* {
          if (std::strcmp(name, "device") == 0) return device.c_str();
          if (std::strcmp(name, "since") == 0) return since.c_str();
          return until.c_str();
        },
        reply);
    answers.push_back(Milliseconds(Clock::now() - began));
  }
  std::printf("a week of one sensor: %zu rows\n", rows);
  PrintFigures("query a week of one sensor", queries);
  PrintFigures("answer /api/history for it (query and JSON)", answers);
  return 0;
}
