// The device search: walks over sets of identities against a reference sorted in the walk's
// order, the adapter string of each search, the answers that are rejected, the arguments of
// ZNSearch, failures that keep the walk's position, and two ports searched at once.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

#include "adapter_fixture.h"
#include "bus/search.h"
#include "search_reference.h"

namespace {

using namespace adapter_testing;
using search_testing::Sorted;
using sim::Identity;

using SearchExport = decltype(&ZNFirst);

// Few families and nearby serial numbers, so that discrepancies come at every depth.
std::vector<sim::Device> RandomDevices(std::mt19937& random, std::size_t count,
                                       double alarmShare = 0) {
  std::vector<sim::Device> devices;
  const std::uint8_t families[] = {0x28, 0x10, 0x01, 0x29};
  while (devices.size() < count) {
    const std::uint8_t family = families[random() % 4];
    const std::uint64_t serial =
        random() % 64 + (random() % 2 != 0 ? (std::uint64_t{random()} << 16) : 0);
    const Identity id = sim::MakeIdentity(family, serial);
    if (std::any_of(devices.begin(), devices.end(),
                    [&](const sim::Device& d) { return d.id() == id; })) {
      continue;
    }
    devices.emplace_back(id, std::uniform_real_distribution<double>(0, 1)(random) < alarmShare);
  }
  return devices;
}

// The search string after the reset, at normal speed from command mode. Both strings are made a
// byte at a time: GCC 12 at -O3 takes an insert into these short vectors for an overrun.
Bytes SearchString(std::uint8_t command, const Bytes& data = Bytes(16, 0)) {
  Bytes string = {0xE1, command, 0xE3, 0xB5, 0xE1};
  for (const std::uint8_t byte : data) string.push_back(byte);
  string.push_back(0xE3);
  string.push_back(0xA5);
  return string;
}
Bytes WithReset(const Bytes& string) {
  Bytes out = {0xC5};
  for (const std::uint8_t byte : string) out.push_back(byte);
  return out;
}

Identity RomIdOf(const PortRecordEntry& record) {
  Identity id;
  std::copy(std::begin(record.romId), std::end(record.romId), id.begin());
  return id;
}

// One walk from its first search to the device marked last (or the first search that finds
// none), with the identities taken from the port record.
std::vector<Identity> WalkOn(std::int32_t session, SearchExport first, SearchExport next,
                             void* state = nullptr) {
  const PortRecordEntry& record = PortRecord[session & 0x0F];
  std::vector<Identity> found;
  for (std::int16_t r = first(session, state); r == 1 && found.size() < 300;
       r = next(session, state)) {
    found.push_back(RomIdOf(record));
    if (record.lastDevice != 0) break;
  }
  return found;
}

class Search : public AdapterTest {
 protected:
  explicit Search(int logLevelToUse = 0, Reach reach = Reach::kSocket)
      : AdapterTest({}, logLevelToUse, reach) {}

  void SetBus(const std::vector<sim::Device>& devices) {
    chip().WithBus([&](sim::Bus& bus) {
      bus.devices() = devices;
      bus.set_shorted(false);
    });
  }
  std::vector<Identity> Walk(SearchExport first = ZNFirst, SearchExport next = ZNNext) {
    return WalkOn(session, first, next);
  }
  Identity RomId() { return RomIdOf(record()); }
};

TEST_F(Search, OneDevice) {
  const Identity id = sim::MakeIdentity(0x28, 0xC0FFEE);
  SetBus({sim::Device(id)});
  SetUpPort();
  EXPECT_EQ(ZNFirst(session, nullptr), 1);
  EXPECT_EQ(RomId(), id);
  EXPECT_EQ(record().lastDevice, 1);
  EXPECT_EQ(record().lastDiscrepancy, 0xFF);
  EXPECT_EQ(record().lastFamilyDiscrepancy, 0);
  EXPECT_EQ(Received(), WithReset(SearchString(0xF0)));

  ClearTrace();
  EXPECT_EQ(ZNNext(session, nullptr), 0) << "the walk has ended";
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(record().lastDiscrepancy, 0xFF);
  EXPECT_EQ(record().lastDevice, 0);

  EXPECT_EQ(ZNNext(session, nullptr), 1) << "and the next one starts again";
  EXPECT_EQ(RomId(), id);
  EXPECT_EQ(Received(), WithReset(SearchString(0xF0)));
}

// A has 0 at identity bit 4 where B has 1: the second search sends A's bits 0 to 3 as branch
// bits and 1 at bit 4.
TEST_F(Search, TwoDevicesFirstDifferingAtBitFour) {
  const Identity a = sim::MakeIdentity(0x28, 0x5A);
  const Identity b = sim::MakeIdentity(0x38, 0x5A);
  SetBus({sim::Device(b), sim::Device(a)});
  SetUpPort();
  ASSERT_EQ(ZNFirst(session, nullptr), 1);
  EXPECT_EQ(RomId(), a);
  EXPECT_EQ(record().lastDiscrepancy, 5);
  EXPECT_EQ(record().lastFamilyDiscrepancy, 5);
  EXPECT_EQ(record().lastDevice, 0);

  ClearTrace();
  ASSERT_EQ(ZNNext(session, nullptr), 1);
  Bytes branch(16, 0);
  branch[0] = 0x80;  // bits 1, 3, 5, 7: A's identity bits 0 to 3 (0x28: 0, 0, 0, 1)
  branch[1] = 0x02;  // bit 9: the 1 branch at identity bit 4
  EXPECT_EQ(Received(), WithReset(SearchString(0xF0, branch)));
  EXPECT_EQ(RomId(), b);
  EXPECT_EQ(record().lastDevice, 1);
  EXPECT_EQ(record().lastDiscrepancy, 0xFF);
  EXPECT_EQ(record().lastFamilyDiscrepancy, 0);

  ClearTrace();
  EXPECT_EQ(ZNNext(session, nullptr), 0);
  EXPECT_TRUE(Received().empty());
}

// The first discrepancy at the last bit of the family code, and at the first bit after it.
TEST_F(Search, FamilyDiscrepancyEndsWithTheFamilyCode) {
  SetUpPort();
  struct Case {
    const char* name;
    Identity a;  // the one with the 0
    Identity b;
    std::uint8_t lastDiscrepancy;
    std::uint8_t lastFamilyDiscrepancy;
  };
  for (const Case& c :
       {Case{"bit 7", sim::MakeIdentity(0x28, 0x77), sim::MakeIdentity(0xA8, 0x77), 8, 8},
        Case{"bit 8", sim::MakeIdentity(0x28, 0x76), sim::MakeIdentity(0x28, 0x77), 9, 0}}) {
    SCOPED_TRACE(c.name);
    SetBus({sim::Device(c.b), sim::Device(c.a)});
    ASSERT_EQ(ZNFirst(session, nullptr), 1);
    EXPECT_EQ(RomId(), c.a);
    EXPECT_EQ(record().lastDiscrepancy, c.lastDiscrepancy);
    EXPECT_EQ(record().lastFamilyDiscrepancy, c.lastFamilyDiscrepancy);
    ASSERT_EQ(ZNNext(session, nullptr), 1);
    EXPECT_EQ(RomId(), c.b);
    EXPECT_EQ(record().lastDevice, 1);
  }
}

// Identities that share all but a few deep bits: every combination of four serial bits just
// below the CRC byte, and a pair that differs only in the last serial bit. Each search after
// the first takes the 1 branch at one discrepancy and the 0 branch at every one after it.
TEST_F(Search, LongSharedPrefixesDifferingDeep) {
  std::vector<sim::Device> devices;
  for (std::uint64_t combination = 0; combination < 16; ++combination) {
    devices.emplace_back(sim::MakeIdentity(0x28, 0x00A5A5A5A5A5 | combination << 40));
  }
  devices.emplace_back(sim::MakeIdentity(0x3A, 0x001234567890));
  devices.emplace_back(sim::MakeIdentity(0x3A, 0x801234567890));
  SetBus(devices);
  SetUpPort();
  const std::vector<Identity> expected = Sorted(devices);
  ASSERT_EQ(ZNFirst(session, nullptr), 1);
  EXPECT_GT(record().lastDiscrepancy, 48) << "the first discrepancies lie past the family";
  EXPECT_EQ(Walk(), expected);
  EXPECT_EQ(record().lastDevice, 1);
  EXPECT_EQ(ZNNext(session, nullptr), 0);
  EXPECT_EQ(Walk(ZNNext, ZNNext), expected) << "the call after the end starts a new walk";
}

TEST_F(Search, RandomSetsWalkedToTheEnd) {
  SetUpPort();
  for (const auto& [seed, count] : std::vector<std::pair<std::uint32_t, std::size_t>>{
           {1, 1}, {2, 2}, {3, 9}, {4, 33}, {5, 100}, {6, 100}}) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(count) + " devices");
    std::mt19937 random(seed);
    const std::vector<sim::Device> devices = RandomDevices(random, count);
    SetBus(devices);
    EXPECT_EQ(Walk(), Sorted(devices));
    EXPECT_EQ(record().lastDevice, 1);
    ClearTrace();
    EXPECT_EQ(ZNNext(session, nullptr), 0);
    EXPECT_TRUE(Received().empty());
  }
}

TEST_F(Search, AlarmSearchOverAMixedSet) {
  std::mt19937 random(11);
  std::vector<sim::Device> devices = RandomDevices(random, 40, 0.3);
  SetBus(devices);
  SetUpPort();
  const std::vector<Identity> alarming = Sorted(devices, true);
  ASSERT_GT(alarming.size(), 3u);
  ASSERT_LT(alarming.size(), devices.size());

  EXPECT_EQ(Walk(ZNFirstAlarm, ZNNextAlarm), alarming);
  const Bytes received = Received();
  const Bytes command = {0xE1, 0xEC, 0xE3, 0xB5};
  std::size_t searches = 0;
  for (auto at = received.begin();
       (at = std::search(at, received.end(), command.begin(), command.end())) != received.end();
       ++at) {
    ++searches;
  }
  EXPECT_EQ(searches, alarming.size()) << "every search sends the alarm command";
  EXPECT_EQ(Walk(), Sorted(devices)) << "the plain walk finds every device";

  // Nobody takes part in an alarm search any more: the answer of all ones fails its CRC.
  for (const sim::Device& device : devices) chip().SetAlarm(device.id(), false);
  EXPECT_EQ(ZNFirstAlarm(session, nullptr), 0);
  EXPECT_EQ(record().lastDiscrepancy, 0);
}

// Answers that are not taken: the position is cleared (the identity found last stays), the
// state saved, and the next search starts from the beginning without a 0 result first.
struct Rejection {
  const char* name;
  std::vector<sim::Device> devices;
  std::function<void(sim::Emulator&, PortRecordEntry&)> before;
  SearchExport search;
};

class SearchRejection : public Search, public ::testing::WithParamInterface<Rejection> {};

void PrintTo(const Rejection& r, std::ostream* out) { *out << r.name; }

TEST_P(SearchRejection, ClearsThePositionAndKeepsTheIdentity) {
  const Rejection& c = GetParam();
  SetBus(c.devices);
  SetUpPort();
  const std::uint8_t earlier[8] = {0x10, 1, 2, 3, 4, 5, 6, 7};
  std::copy(std::begin(earlier), std::end(earlier), record().romId);
  record().lastFamilyDiscrepancy = 3;
  c.before(chip(), record());
  const Identity kept = RomId();

  EXPECT_EQ(c.search(session, nullptr), 0);
  EXPECT_EQ(Received().size(), 1 + 23u) << "the search went out";
  EXPECT_EQ(record().lastDiscrepancy, 0);
  EXPECT_EQ(record().lastFamilyDiscrepancy, 0);
  EXPECT_EQ(record().lastDevice, 0);
  EXPECT_EQ(RomId(), kept);

  ClearTrace();
  chip().WithFaults([](sim::Faults& f) { f.Clear(); });
  ZNNext(session, nullptr);
  EXPECT_EQ(Received(), WithReset(SearchString(0xF0))) << "no branch bits";
}

const Identity kHealthy = sim::MakeIdentity(0x28, 0x0600D);

Identity WrongCrc() {
  Identity id = sim::MakeIdentity(0x28, 0xBAD);
  id[7] ^= 0x01;
  return id;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchRejection,
    ::testing::Values(Rejection{"CrcNotZero",
                                {sim::Device(WrongCrc())},
                                [](sim::Emulator&, PortRecordEntry&) {},
                                ZNFirst},
                      Rejection{"DamagedAnswer",
                                {sim::Device(kHealthy)},
                                // the answer to the first search byte, its bit for identity bit 0
                                [](sim::Emulator& e, PortRecordEntry&) {
                                  e.WithFaults(
                                      [](sim::Faults& f) { f.DamageAnswerTo(0x00, 0x02); });
                                },
                                ZNFirst},
                      Rejection{"FamilyZero",
                                {sim::Device(sim::MakeIdentity(0x00, 0x4711))},
                                [](sim::Emulator&, PortRecordEntry&) {},
                                ZNFirst},
                      Rejection{"AllZeroAnswer",
                                {sim::Device(kHealthy)},
                                [](sim::Emulator& e, PortRecordEntry&) {
                                  e.WithFaults(
                                      [](sim::Faults& f) { f.ReplaceAnswerTo(0x00, 0x00, 16); });
                                },
                                ZNFirst},
                      Rejection{"LastDiscrepancySixtyThree",
                                {sim::Device(kHealthy)},
                                [](sim::Emulator&, PortRecordEntry& r) {
                                  std::copy(kHealthy.begin(), kHealthy.end(), r.romId);
                                  r.lastDiscrepancy = 63;
                                  r.lastDevice = 0;
                                },
                                ZNNext}),
    [](const ::testing::TestParamInfo<Rejection>& param) { return std::string(param.param.name); });

// Against an adapter that answers one byte time apart, as a real line does: a stray byte
// before the search's answers moves them all by one, and the last of them is still on the
// wire when the read has its count. The search fails instead of decoding the moved answers
// into no device or another identity. On virtual time, so that the answers cannot come late on
// a loaded machine.
class SearchOnVirtualTime : public Search {
 protected:
  SearchOnVirtualTime() : Search(0, Reach::kInProcessOnVirtualTime) {}
};

TEST_F(SearchOnVirtualTime, StrayByteBeforeTheAnswersFailsTheSearch) {
  const Identity id = sim::MakeIdentity(0x28, 0xC0FFEE);
  SetBus({sim::Device(id)});
  chip().SetPacing(true);
  SetUpPort();
  chip().WithFaults([](sim::Faults& f) { f.ExtraAfterAnswerTo(0xF0, 0x42); });
  EXPECT_EQ(ZNFirst(session, nullptr), -12);
  EXPECT_EQ(ZNFirst(session, nullptr), 1) << "the next search works";
  EXPECT_EQ(RomId(), id);
}

// The first answer is the command's echo: one that is not (a stray byte that took its place, a
// command the bus did not carry as sent) fails the search instead of taking the rest for the
// search data.
TEST_F(SearchOnVirtualTime, AnswerThatIsNotTheEchoFailsTheSearch) {
  const Identity id = sim::MakeIdentity(0x28, 0xC0FFEE);
  SetBus({sim::Device(id)});
  chip().SetPacing(true);
  SetUpPort();
  chip().WithFaults([](sim::Faults& f) { f.ReplaceAnswerTo(0xF0, 0x42); });
  EXPECT_EQ(ZNFirst(session, nullptr), -12);
  EXPECT_EQ(ZNFirst(session, nullptr), 1) << "the next search works";
  EXPECT_EQ(RomId(), id);
}

// No device, or a shorted bus: 0 after the reset alone, and the position as it was.
TEST_F(Search, ResetWithoutDeviceEndsTheSearch) {
  SetUpPort();
  for (const bool shorted : {false, true}) {
    SCOPED_TRACE(shorted ? "shorted bus" : "empty bus");
    SetBus({});
    chip().SetShorted(shorted);
    ZNTouchReset(session);
    ClearTrace();
    std::copy(kHealthy.begin(), kHealthy.end(), record().romId);
    record().lastDiscrepancy = 7;
    record().lastFamilyDiscrepancy = 3;
    EXPECT_EQ(ZNNext(session, nullptr), 0);
    EXPECT_EQ(Received(), Bytes{0xC5});
    EXPECT_EQ(RomId(), kHealthy);
    EXPECT_EQ(record().lastDiscrepancy, 7);
    EXPECT_EQ(record().lastFamilyDiscrepancy, 3);

    EXPECT_EQ(ZNFirst(session, nullptr), 0);
    EXPECT_EQ(record().lastDiscrepancy, 0xFF) << "ZNFirst restarted the walk";
    EXPECT_EQ(record().lastFamilyDiscrepancy, 0);
  }
}

TEST_F(Search, SearchTakesItsOwnArguments) {
  std::vector<sim::Device> devices = {sim::Device(sim::MakeIdentity(0x28, 1)),
                                      sim::Device(sim::MakeIdentity(0x28, 2)),
                                      sim::Device(sim::MakeIdentity(0x10, 3), true)};
  SetBus(devices);
  SetUpPort();
  const std::vector<Identity> order = Sorted(devices);

  // doReset 0 sends no reset: here the caller's own reset readies the devices.
  ASSERT_EQ(ZNTouchReset(session), 2);
  ClearTrace();
  EXPECT_EQ(ZNSearch(session, nullptr, 1, 0, 0xF0), 1);
  EXPECT_EQ(Received(), SearchString(0xF0));
  EXPECT_EQ(RomId(), order[0]);

  // Only 1 restarts a walk under way.
  EXPECT_EQ(ZNSearch(session, nullptr, 2, 1, 0xF0), 1);
  EXPECT_EQ(RomId(), order[1]);
  EXPECT_EQ(ZNSearch(session, nullptr, 2, 1, 0xF0), 1);
  EXPECT_EQ(RomId(), order[2]);
  ASSERT_EQ(record().lastDevice, 1);

  // After the last device, first 0 ends the walk; anything else restarts and searches at once.
  ClearTrace();
  EXPECT_EQ(ZNSearch(session, nullptr, 0, 1, 0xF0), 0);
  EXPECT_TRUE(Received().empty());
  ASSERT_EQ(Walk().size(), 3u);
  EXPECT_EQ(ZNSearch(session, nullptr, 2, 1, 0xF0), 1);
  EXPECT_EQ(RomId(), order[0]);

  // first is a 16-bit value; the command is the low 8 bits of cmd.
  EXPECT_EQ(ZNSearch(session, nullptr, 0x10001, 1, 0xF0), 1);
  EXPECT_EQ(RomId(), order[0]);
  ClearTrace();
  EXPECT_EQ(ZNSearch(session, nullptr, 1, 1, 0x7EC), 1);
  EXPECT_EQ(Received(), WithReset(SearchString(0xEC)));
  EXPECT_EQ(RomId(), devices[2].id());
  EXPECT_EQ(record().lastDevice, 1);
}

// A search that fails keeps the walk's position: the next one continues where the walk was.
TEST_F(Search, FailuresKeepTheWalksPosition) {
  struct Case {
    const char* name;
    void (*fault)(sim::Faults&);
    std::int16_t result;
    std::uint8_t familyDiscrepancy;
  };
  const Identity a = sim::MakeIdentity(0x28, 0x5A);
  const Identity b = sim::MakeIdentity(0x38, 0x5A);
  SetBus({sim::Device(a), sim::Device(b)});
  SetUpPort();
  for (const Case& c :
       {Case{"search answer short", [](sim::Faults& f) { f.LoseAnswerTo(0xF0); }, -12, 0},
        Case{"unsolicited reset answer", [](sim::Faults& f) { f.ReplaceAnswerTo(0xC5, 0x0D); }, -13,
             5}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ZNFirst(session, nullptr), 1);
    ASSERT_EQ(RomId(), a);
    chip().WithFaults(c.fault);
    EXPECT_EQ(ZNNext(session, nullptr), c.result);
    EXPECT_EQ(RomId(), a);
    EXPECT_EQ(record().lastDiscrepancy, 5);
    EXPECT_EQ(record().lastFamilyDiscrepancy, c.familyDiscrepancy);
    EXPECT_EQ(record().lastDevice, 0);
    chip().WithFaults([](sim::Faults& f) { f.Clear(); });
    EXPECT_EQ(ZNNext(session, nullptr), 1);
    EXPECT_EQ(RomId(), b);
    EXPECT_EQ(record().lastDevice, 1);
  }
}

class SearchWithLog : public Search {
 protected:
  SearchWithLog() : Search(2) {}
};

TEST_F(SearchWithLog, LogsThePositionAndTheDeviceFound) {
  const Identity id = sim::MakeIdentity(0x28, 0xC0FFEE);
  SetBus({sim::Device(id)});
  SetUpPort();
  ASSERT_EQ(ZNFirst(session, nullptr), 1);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "__VESLINK_%04X_Search>> reset 1, cmd F0, ld 255, lf 0, last 1\n"
                "  found device: %02X %02X %02X %02X %02X %02X %02X %02X \n",
                static_cast<unsigned>(session), id[0], id[1], id[2], id[3], id[4], id[5], id[6],
                id[7]);
  EXPECT_NE(LogText(root).find(expected), std::string::npos) << LogText(root);
}

TEST(SearchPieces, CrcByItsTableAndBitAccess) {
  // The table against the polynomial x^8 + x^5 + x^4 + 1 taken least significant bit first.
  for (int value = 0; value < 256; ++value) {
    auto crc = static_cast<std::uint8_t>(value);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? (crc >> 1) ^ 0x8C : crc >> 1;
    ASSERT_EQ(CRC8Update(0, static_cast<std::uint8_t>(value)), crc) << value;
  }
  std::mt19937 random(5);
  for (int round = 0; round < 20; ++round) {
    std::uint8_t bytes[8];
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    std::uint8_t crc = 0;
    for (const std::uint8_t byte : bytes) crc = CRC8Update(crc, byte);
    EXPECT_EQ(crc, sim::Crc8(bytes, 8));
    const Identity id = sim::MakeIdentity(bytes[0], random());
    crc = 0;
    for (const std::uint8_t byte : id) crc = CRC8Update(crc, byte);
    EXPECT_EQ(crc, 0) << "a valid identity comes to 0";
  }

  std::uint8_t bits[16] = {};
  EXPECT_EQ(BitAccess(0, 5, 9, bits), 1);
  EXPECT_EQ(bits[1], 0x02) << "index 9 is bit 1 of byte 1";
  EXPECT_EQ(BitAccess(1, 0, 9, bits), 1);
  EXPECT_EQ(BitAccess(1, 0, 8, bits), 0);
  BitAccess(0, 0, 9, bits);
  EXPECT_EQ(bits[1], 0);
}

// Two threads of one process walk two ports at once; neither disturbs the other's CRC or
// position.
TEST_F(Search, TwoThreadsSearchTwoPortsAtOnce) {
  std::mt19937 random(21);
  const std::vector<sim::Device> first = RandomDevices(random, 20);
  const std::vector<sim::Device> second = RandomDevices(random, 25);
  SetBus(first);
  SetUpPort();
  sim::EmulatorConfig config;
  config.bus = sim::Bus();
  for (const sim::Device& device : second) config.bus.Add(device);
  sim::SocketAdapter other(root.File("adapter2.sock"), config);
  ASSERT_TRUE(sim::LinkComPort(root.path(), 2, other.path()));
  std::int32_t flags = kPermanent;
  const std::int32_t otherSession = ZNExtendedStartSession(2, 0, &flags);
  ASSERT_NE(otherSession, 0);
  ASSERT_EQ(ZNSetup(otherSession), 1);

  constexpr int kWalks = 15;
  auto walks = [](std::int32_t handle, const std::vector<Identity>& expected) {
    int good = 0;
    for (int i = 0; i < kWalks; ++i) good += WalkOn(handle, ZNFirst, ZNNext) == expected ? 1 : 0;
    return good;
  };
  int goodFirst = 0;
  int goodSecond = 0;
  std::thread one([&] { goodFirst = walks(session, Sorted(first)); });
  std::thread two([&] { goodSecond = walks(otherSession, Sorted(second)); });
  one.join();
  two.join();
  EXPECT_EQ(goodFirst, kWalks);
  EXPECT_EQ(goodSecond, kWalks);
  ZNEndSession(otherSession);
}

}  // namespace
