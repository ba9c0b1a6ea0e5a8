// The search position and the sibling library: VESFIL on its own, searches that carry their
// position through the callers' buffers with it and keep it per process without it, and the
// folders the sibling is loaded from, shown with a library planted in the working directory.
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "adapter_fixture.h"
#include "search_reference.h"
#include "vestral.h"

namespace {

using namespace adapter_testing;
using search_testing::Sorted;
using sim::Identity;
using testing_support::Agent;
using testing_support::BuildPath;
using testing_support::TempRoot;

// The four characters a saved buffer ends with: bytes 12 to 15 of its 16. Marked compares them in
// place, and the last test reads them from an agent's buffer.
const std::string kMark = "VSS1";

// Draws devices from a seeded generator; expected results come from Sorted over the same vector,
// so no identity is spelled out in a test. The two arguments drawn have 2 * 256 = 512
// combinations, so count must stay well below that or the loop may not end.
std::vector<sim::Device> SomeDevices(std::uint32_t seed, std::size_t count) {
  std::mt19937 random(seed);
  std::vector<sim::Device> devices;
  while (devices.size() < count) {
    const Identity id = sim::MakeIdentity(random() % 2 != 0 ? 0x28 : 0x10, random() % 256);
    // A repeated identity is dropped and the loop draws again, so the result still reaches count.
    // Two equal identities would make the expected order ambiguous about how many devices a walk
    // finds.
    if (std::none_of(devices.begin(), devices.end(),
                     [&](const sim::Device& d) { return d.id() == id; })) {
      devices.emplace_back(id);
    }
  }
  return devices;
}

Identity IdentityIn(const VestralSearchState& state) {
  Identity id;
  std::copy(std::begin(state.romId), std::end(state.romId), id.begin());
  return id;
}
// Compares exactly four bytes, because the mark fills the end of the buffer and has no terminating
// zero.
bool Marked(const VestralSearchState& state) {
  return std::memcmp(state.mark, kMark.data(), 4) == 0;
}

// ---- VESFIL on its own --------------------------------------------------------------------

using SearchStateFunction = std::int32_t (*)(std::int32_t, void*, std::int32_t, void*);

// Loads the sibling directly and calls its one function through a pointer, with made-up records,
// so these tests need neither a port nor an adapter.
class Vesfil : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here rather than at the first call; RTLD_LOCAL
    // keeps the sibling's symbols from resolving references in libraries loaded later.
    library_ = ::dlopen(BuildPath("libvesfil.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    searchState = reinterpret_cast<SearchStateFunction>(::dlsym(library_, "ZNSearchState"));
    ASSERT_NE(searchState, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, so the handle can still be null
    // here.
    if (library_ != nullptr) ::dlclose(library_);
  }
  // Fills a record with seed, seed + 1 and so on, wrapping after 0xFF. Records from different
  // seeds differ in each byte, so a byte that was copied can be told from one that was left: byte
  // 10 is 0x1A for seed 0x10 and 0x8A for seed 0x80.
  static PortRecordEntry Record(std::uint8_t seed) {
    PortRecordEntry record;
    auto* bytes = reinterpret_cast<std::uint8_t*>(&record);
    for (std::size_t i = 0; i < sizeof record; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return record;
  }
  // Compares the half-open byte range from..to, so 0, 11 covers bytes 0 to 10 and a following 11,
  // size continues without a gap.
  static bool Same(const void* a, const void* b, std::size_t from, std::size_t to) {
    return std::memcmp(static_cast<const char*>(a) + from, static_cast<const char*>(b) + from,
                       to - from) == 0;
  }

  // Arguments as used here: a number, the caller's buffer, the direction (0 saves the record into
  // the buffer, 1 loads the buffer into the record) and the record. It returns 1 when the copy was
  // made and 0 when it was refused.
  SearchStateFunction searchState = nullptr;

 private:
  void* library_ = nullptr;
};

TEST_F(Vesfil, SavesAndLoadsThePositionAlone) {
  const PortRecordEntry saved = Record(0x10);
  PortRecordEntry record = saved;
  VestralSearchState state;
  // The filler differs from the bytes 0x10 to 0x1A expected below, so a position byte the save
  // skipped would show.
  std::memset(&state, 0xEE, sizeof state);
  EXPECT_EQ(searchState(0x101, &state, 0, &record), 1);
  // The position has the same layout in record and buffer: eight identity bytes, two discrepancy
  // bytes, then the last device flag at offset 10.
  EXPECT_TRUE(Same(&state, &saved, 0, 11)) << "identity, discrepancies, last device";
  EXPECT_TRUE(Marked(state));
  EXPECT_TRUE(Same(&record, &saved, 0, sizeof record)) << "a save leaves the record";

  PortRecordEntry other = Record(0x80);
  const PortRecordEntry before = other;
  EXPECT_EQ(searchState(0x101, &state, 1, &other), 1);
  EXPECT_TRUE(Same(&other, &saved, 0, 11));
  // Bytes from 11 on must still be those of seed 0x80, starting with 0x8B; a load that copied the
  // whole buffer would put its mark over them.
  EXPECT_TRUE(Same(&other, &before, 11, sizeof other)) << "priming and set-up stay";
}

// A refused call returns 0 and changes neither side, whether the contents of the buffer or a null
// pointer caused the refusal.
TEST_F(Vesfil, BuffersThatHoldNoSavedPositionAreNotLoaded) {
  const PortRecordEntry original = Record(0x40);
  VestralSearchState saved;
  PortRecordEntry source = Record(0x10);
  ASSERT_EQ(searchState(0x101, &saved, 0, &source), 1);

  VestralSearchState fresh = {};
  VestralSearchState foreign;
  std::memset(&foreign, 0x37, sizeof foreign);
  VestralSearchState changed = saved;
  // The mark is still intact in this one, so its refusal shows that the position bytes are checked
  // as well as the mark.
  changed.lastDiscrepancy ^= 0x01;  // a position byte changed after the save
  VestralSearchState remarked = saved;
  // The reverse case: the position is as saved, but the mark now reads VSS2.
  remarked.mark[3] = '2';
  for (const auto& [name, state] :
       std::vector<std::pair<const char*, VestralSearchState>>{{"fresh", fresh},
                                                               {"foreign", foreign},
                                                               {"changed", changed},
                                                               {"other mark", remarked}}) {
    SCOPED_TRACE(name);
    PortRecordEntry record = original;
    // Record and buffer are copied anew for each case, so a change made in one cannot hide or
    // cause a failure in the next.
    VestralSearchState buffer = state;
    EXPECT_EQ(searchState(0x101, &buffer, 1, &record), 0);
    EXPECT_TRUE(Same(&record, &original, 0, sizeof record));
    EXPECT_TRUE(Same(&buffer, &state, 0, sizeof buffer));
  }

  PortRecordEntry record = original;
  // A validly saved buffer, so that in the load direction the null record is the one reason left
  // to refuse.
  VestralSearchState buffer = saved;
  for (const std::int32_t direction : {0, 1}) {
    EXPECT_EQ(searchState(0x101, nullptr, direction, &record), 0);
    EXPECT_EQ(searchState(0x101, &buffer, direction, nullptr), 0);
  }
  EXPECT_TRUE(Same(&record, &original, 0, sizeof record));
  EXPECT_TRUE(Same(&buffer, &saved, 0, sizeof buffer));
}

// ---- Through the library, in this process -------------------------------------------------

class SearchState : public AdapterTest {
 protected:
  // Chooses whether the next search can find the sibling, by way of the environment variable that
  // names its file. Call it before a test's first search: once a search has bound the sibling,
  // changing the variable alone has no effect.
  void Bind(bool withSibling) {
    // The binding is made once per process; start each test from none.
    searchStateBound = 0;
    // Cleared together with the flag, so that no function pointer from an earlier test outlives
    // the reset.
    searchStateFn = nullptr;
    searchStateLibrary = nullptr;
    if (withSibling) {
      ::setenv("VESTRAL_HOST_VESFIL", BuildPath("libvesfil.so").c_str(), 1);
    } else {
      ::unsetenv("VESTRAL_HOST_VESFIL");
    }
  }
  void SetUp() override {
    AdapterTest::SetUp();
    // Replaces the whole device list, so the bus holds exactly the identities that order was
    // computed from.
    chip().WithBus([&](sim::Bus& bus) { bus.devices() = devices; });
  }
  // A walk with the identities read from the caller's buffer.
  std::vector<Identity> WalkWith(VestralSearchState* state) {
    std::vector<Identity> found;
    // The limit of 20 ends a walk that never reports a last device; it is well above the six
    // devices on the bus, so a correct walk does not meet it.
    for (std::int16_t r = ZNFirst(session, state); r == 1 && found.size() < 20;
         r = ZNNext(session, state)) {
      found.push_back(IdentityIn(*state));
      EXPECT_TRUE(Marked(*state));
      // Stops before a further ZNNext, which would return 0 and reset the position; callers can
      // thus still see lastDevice set in their buffer.
      if (state->lastDevice != 0) break;
    }
    return found;
  }
  // The same walk with identities taken from the port's record, which works for a null buffer and
  // for one the library leaves alone.
  std::vector<Identity> WalkFromRecord(void* state) {
    std::vector<Identity> found;
    for (std::int16_t r = ZNFirst(session, state); r == 1 && found.size() < 20;
         r = ZNNext(session, state)) {
      found.push_back(Identity{record().romId[0], record().romId[1], record().romId[2],
                               record().romId[3], record().romId[4], record().romId[5],
                               record().romId[6], record().romId[7]});
      if (record().lastDevice != 0) break;
    }
    return found;
  }

  const std::vector<sim::Device> devices = SomeDevices(3, 6);
  // Must stay below devices: members are initialised in order of declaration, and this one reads
  // the other.
  const std::vector<Identity> order = Sorted(devices);
};

TEST_F(SearchState, CallerLearnsEveryIdentityFromItsBuffer) {
  Bind(true);
  SetUpPort();
  VestralSearchState state = {};
  EXPECT_EQ(WalkWith(&state), order);
  EXPECT_EQ(state.lastDevice, 1);
  // One search past the end finds nothing and puts the walk back at its start, and that reset
  // position is saved into the buffer too.
  EXPECT_EQ(ZNNext(session, &state), 0);
  EXPECT_EQ(state.lastDiscrepancy, 0xFF) << "the restarted walk is saved";
  EXPECT_EQ(state.lastDevice, 0);
}

// Two walks on one port in one process, each in its own buffer: the record follows whichever
// buffer the search is given.
TEST_F(SearchState, BuffersCarryTheirOwnWalks) {
  Bind(true);
  SetUpPort();
  VestralSearchState one = {};
  VestralSearchState two = {};
  std::vector<Identity> first;
  std::vector<Identity> second;
  ASSERT_EQ(ZNFirst(session, &one), 1);
  first.push_back(IdentityIn(one));
  ASSERT_EQ(ZNFirst(session, &two), 1);
  second.push_back(IdentityIn(two));
  // The first walk takes two steps a round and the second one, so they stand at different devices.
  // With six devices they go from 1 and 1 to 3 and 2, then 5 and 3, then 6 and 4; the second
  // finishes alone. A search that ignored its buffer would continue from the other walk's device.
  while (one.lastDevice == 0 || two.lastDevice == 0) {
    if (one.lastDevice == 0) {
      ASSERT_EQ(ZNNext(session, &one), 1);
      first.push_back(IdentityIn(one));
    }
    // Asked again because the step just above may have reached the last device; another ZNNext
    // would then return 0 and fail the assertion.
    if (one.lastDevice == 0) {
      ASSERT_EQ(ZNNext(session, &one), 1);
      first.push_back(IdentityIn(one));
    }
    if (two.lastDevice == 0) {
      ASSERT_EQ(ZNNext(session, &two), 1);
      second.push_back(IdentityIn(two));
    }
  }
  EXPECT_EQ(first, order);
  EXPECT_EQ(second, order);
}

// A buffer that holds no saved position is not loaded: the search goes on from the record.
TEST_F(SearchState, UnsavedBufferLeavesTheRecordsPosition) {
  Bind(true);
  SetUpPort();
  VestralSearchState walk = {};
  ASSERT_EQ(ZNFirst(session, &walk), 1);
  ASSERT_EQ(ZNNext(session, &walk), 1);
  ASSERT_EQ(IdentityIn(walk), order[1]);

  VestralSearchState fresh = {};
  // The record stands at order[1] after the two searches above, so going on from it gives
  // order[2]; a loaded all-zero position would not describe that place in the walk.
  EXPECT_EQ(ZNNext(session, &fresh), 1);
  EXPECT_EQ(IdentityIn(fresh), order[2]);
  EXPECT_TRUE(Marked(fresh)) << "and the search saves into it";

  VestralSearchState changed = walk;
  changed.lastDiscrepancy = 0xFF;  // would restart the walk if it were taken
  // Refused as well, so the record moves from order[2] to order[3]. Had the 0xFF been loaded, the
  // result would be order[0].
  EXPECT_EQ(ZNNext(session, &changed), 1);
  EXPECT_EQ(IdentityIn(changed), order[3]);

  // This buffer was saved at order[1], while the record has reached order[3]. Finding order[2]
  // shows that loading moves the record back.
  EXPECT_EQ(ZNNext(session, &walk), 1) << "a saved buffer is loaded";
  EXPECT_EQ(IdentityIn(walk), order[2]);
}

TEST_F(SearchState, NullBufferWithTheSibling) {
  Bind(true);
  SetUpPort();
  EXPECT_EQ(WalkFromRecord(nullptr), order);
  // Confirms that the sibling was bound, so the walk above really tested a null buffer with it and
  // not the path without it.
  EXPECT_EQ(searchStateBound, 1);
}

// Without the sibling the buffer is never touched and the record alone carries the walk; the
// binding is tried again at each search until the sibling can be loaded.
TEST_F(SearchState, WithoutTheSiblingTheBufferIsNotTouched) {
  Bind(false);
  SetUpPort();
  VestralSearchState state;
  std::memset(&state, 0xAB, sizeof state);
  const VestralSearchState untouched = state;
  EXPECT_EQ(WalkFromRecord(&state), order);
  // The second walk starts with ZNFirst, so it gives the full order again although the record was
  // left at the last device.
  EXPECT_EQ(WalkFromRecord(nullptr), order);
  EXPECT_EQ(std::memcmp(&state, &untouched, sizeof state), 0);
  // Two whole walks of failed attempts leave the flag at 0, which is what lets the next search try
  // again.
  EXPECT_EQ(searchStateBound, 0);

  ::setenv("VESTRAL_HOST_VESFIL", BuildPath("libvesfil.so").c_str(), 1);
  // The variable is set without a call to Bind, so this search finds the sibling by its own new
  // attempt and saves into the buffer at once.
  EXPECT_EQ(ZNFirst(session, &state), 1);
  EXPECT_EQ(searchStateBound, 1);
  EXPECT_TRUE(Marked(state));
  EXPECT_EQ(IdentityIn(state), order[0]);
}

// ---- Between processes --------------------------------------------------------------------

// A caller process that takes the port in turn with others: a session for each turn, the
// port set up on its first.
class Caller {
 public:
  explicit Caller(const std::vector<std::string>& environment = {}, const std::string& program = "")
      : agent(false, environment, program) {}

  void Load(const std::string& library) { ASSERT_EQ(agent.Send("load " + library), "ok"); }
  // Starts a session and, the first time, sets up the port. A session held by another Caller makes
  // the start return 0, so each Take needs its Give before someone else's Take.
  void Take() {
    session_ = agent.Call("ZNExtendedStartSession 1 0 1");
    ASSERT_NE(session_, 0);
    if (!setUp_) {
      ASSERT_EQ(agent.Call("ZNSetup " + std::to_string(session_)), 1);
      // Reached only after ZNSetup returned 1, so a failed set-up is tried again at the next turn.
      setUp_ = true;
    }
  }
  void Give() { agent.Call("ZNEndSession " + std::to_string(session_)); }
  // The state argument names a buffer inside the agent, such as state0. Call this between Take and
  // Give, since session_ keeps the old handle after Give.
  long Search(const std::string& name, const std::string& state) {
    return agent.Call(name + " " + std::to_string(session_) + " " + state);
  }
  // Buffer n as the agent holds it.
  Bytes State(int n, const std::string& set = "") {
    // Without set this reads the buffer; with set, given as hex digits, it first replaces the
    // contents. The answer has three leading characters and then two hex digits for each byte.
    const std::string answer =
        agent.Send("state " + std::to_string(n) + (set.empty() ? "" : " " + set));
    Bytes bytes;
    // Starts behind those three characters; the bound leaves out a lone last digit, so stoul gets
    // a full pair each time.
    for (std::size_t at = 3; at + 1 < answer.size(); at += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(answer.substr(at, 2), nullptr, 16)));
    }
    EXPECT_EQ(bytes.size(), 16u) << answer;
    return bytes;
  }
  Identity StateIdentity(int n) {
    const Bytes bytes = State(n);
    Identity id{};
    // A short answer has already failed in State; the limit keeps the copy inside bytes, and the
    // rest of the identity stays zero.
    std::copy_n(bytes.begin(), std::min<std::size_t>(8, bytes.size()), id.begin());
    return id;
  }
  // Gives the digits in the form State takes as set, so b.State(1, a.StateHex(0)) copies a buffer
  // from one process to another.
  std::string StateHex(int n) { return agent.Send("state " + std::to_string(n)).substr(3); }

  Agent agent;

 private:
  long session_ = 0;
  bool setUp_ = false;
};

class Processes : public ::testing::Test {
 protected:
  // Either variable could lead to a library outside the folders under test, so both are removed
  // before a Caller starts its process.
  void SetUp() override {
    ::unsetenv("VESTRAL_HOST_VESFIL");
    ::unsetenv("LD_LIBRARY_PATH");
    adapter.emplace(root.File("adapter.sock"), config());
    ASSERT_TRUE(sim::LinkComPort(root.path(), kPort, adapter->path()));
  }
  sim::EmulatorConfig config() const {
    sim::EmulatorConfig c;
    c.bus = sim::Bus();
    for (const sim::Device& device : devices) c.bus.Add(device);
    return c;
  }
  // A folder of the root holding copies of these files.
  std::string Folder(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    // Each pair is a source path and the name it gets in the folder, so one file can be placed
    // under several names. The copies get owner permissions in full, because one of them may be an
    // agent program to be run.
    const std::string folder = root.File(name);
    std::filesystem::create_directories(folder);
    for (const auto& [from, as] : files) {
      std::filesystem::copy_file(from, folder + "/" + as,
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(folder + "/" + as, std::filesystem::perms::owner_all);
    }
    return folder;
  }

  const std::vector<sim::Device> devices = SomeDevices(8, 4);
  const std::vector<Identity> order = Sorted(devices);
  TempRoot root;
  // Declared after root and so destroyed before it, while the folder its socket lies in is still
  // there.
  std::optional<sim::SocketAdapter> adapter;
};

// Without the sibling each process keeps its own position on the port.
TEST_F(Processes, WithoutTheSiblingEachProcessKeepsItsPosition) {
  // A copy in a folder of its own, because the build folder has the sibling next to the library.
  const std::string alone = Folder("alone", {{BuildPath("libvestral.so"), "libvestral.so"}});
  Caller a;
  Caller b;
  a.Load(alone + "/libvestral.so");
  b.Load(alone + "/libvestral.so");

  a.Take();
  EXPECT_EQ(a.Search("ZNFirst", "state0"), 1);
  a.Give();
  b.Take();
  EXPECT_EQ(b.Search("ZNFirst", "state0"), 1);
  // Order has four entries, so ZNFirst and three ZNNext calls reach the last device, and the
  // fourth ZNNext returns 0.
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_EQ(b.Search("ZNNext", "state0"), 1);
  EXPECT_EQ(b.Search("ZNNext", "state0"), 0) << "b's walk has ended";
  b.Give();
  a.Take();
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_EQ(a.Search("ZNNext", "state0"), 1) << "a goes on with its own walk";
  }
  // This call tells the two behaviours apart. With a shared position, b's ended walk would have
  // reset it, and a's fourth ZNNext would find the fourth device and return 1.
  EXPECT_EQ(a.Search("ZNNext", "state0"), 0);
  a.Give();
  // The buffers stay all zero, so in this test the return values alone show where each walk
  // stands.
  EXPECT_EQ(a.State(0), Bytes(16, 0));
  EXPECT_EQ(b.State(0), Bytes(16, 0));
}

// With the sibling beside the library each caller reads every identity from its own buffer,
// and a position goes from one process to another with a copy of the buffer.
TEST_F(Processes, WithTheSiblingPositionsTravelInTheBuffers) {
  Caller a;
  Caller b;
  a.Load(BuildPath("libvestral.so"));
  b.Load(BuildPath("libvestral.so"));
  std::vector<Identity> foundByA;
  std::vector<Identity> foundByB;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const char* search = i == 0 ? "ZNFirst" : "ZNNext";
    a.Take();
    EXPECT_EQ(a.Search(search, "state0"), 1);
    a.Give();
    foundByA.push_back(a.StateIdentity(0));
    // With four devices this is the round i = 2: a has found the third, so one ZNNext from its
    // copied buffer must give the fourth and last. The walk b keeps in state0 is still at its
    // second device and must go on from there below.
    if (i + 2 == order.size()) {
      // b continues a's walk from a copy of a's buffer, beside its own walk.
      b.State(1, a.StateHex(0));
      b.Take();
      EXPECT_EQ(b.Search("ZNNext", "state1"), 1);
      b.Give();
      EXPECT_EQ(b.StateIdentity(1), order.back());
      EXPECT_EQ(b.State(1)[10], 1) << "the last device";
    }
    b.Take();
    EXPECT_EQ(b.Search(search, "state0"), 1);
    b.Give();
    foundByB.push_back(b.StateIdentity(0));
  }
  EXPECT_EQ(foundByA, order);
  EXPECT_EQ(foundByB, order);
}

// Where the sibling is looked for: the library's own folder, then the application's, never
// the working directory, where a planted libvesfil.so and VESFIL.DLL wait.
TEST_F(Processes, PlantedSiblingInTheWorkingDirectoryIsNotLoaded) {
  const std::string planted = BuildPath("tests/planted/libvesfil.so");
  const std::string real = BuildPath("libvesfil.so");
  const std::string library = BuildPath("libvestral.so");
  const std::string agent = BuildPath("tests/vestral_agent");
  const std::string cwd = Folder("cwd", {{planted, "libvesfil.so"}, {planted, "VESFIL.DLL"}});
  const std::string alone = Folder("alone", {{library, "libvestral.so"}});
  const std::string beside = Folder("beside", {{library, "libvestral.so"}, {real, "libvesfil.so"}});
  const std::string appReal =
      Folder("app-real", {{agent, "vestral_agent"}, {real, "libvesfil.so"}});
  const std::string appPlanted =
      Folder("app-planted", {{agent, "vestral_agent"}, {planted, "libvesfil.so"}});

  // An empty program uses the agent's default one, and an empty environment adds no setting. At
  // most one of the two flags is true; with both false the buffer must stay zero.
  struct Case {
    const char* name;
    std::string libraryFolder;
    std::string program;
    std::string environment;
    bool siblingUsed;  // the real one saved into the buffer
    bool plantedUsed;
  };
  // The fourth case fixes the order of the folders: the real sibling is beside the library and the
  // planted one beside the application, so a search in the other order would load the plant.
  const std::vector<Case> cases = {
      {"library alone", alone, "", "", false, false},
      {"sibling beside the library", beside, "", "", true, false},
      {"sibling beside the application", alone, appReal + "/vestral_agent", "", true, false},
      {"the library's folder before the application's", beside, appPlanted + "/vestral_agent", "",
       true, false},
      // The plant works where it is named outright, so its absence above means something.
      {"planted library named outright", alone, "", "VESTRAL_HOST_VESFIL=" + cwd + "/libvesfil.so",
       false, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own mark file, since all share one root and a file left by one case would
    // count for the next.
    const std::string mark = root.File("mark-" + std::to_string(++number));
    std::vector<std::string> environment = {"VESTRAL_PLANTED_MARK=" + mark};
    if (!c.environment.empty()) environment.push_back(c.environment);
    Caller caller(environment, c.program);
    // The directory is changed before the library is loaded and before the first search, so the
    // plants are in the working directory whenever the sibling is looked for.
    ASSERT_EQ(caller.agent.Send("cd " + cwd), "ok");
    caller.Load(c.libraryFolder + "/libvestral.so");
    caller.Take();
    EXPECT_EQ(caller.Search("ZNFirst", "state0"), 1);
    caller.Give();
    // Read before Quit, because the buffer lives in the agent's process.
    const Bytes state = caller.State(0);
    caller.agent.Quit();

    EXPECT_EQ(std::filesystem::exists(mark), c.plantedUsed);
    EXPECT_EQ(std::filesystem::exists(cwd + "/planted-vesfil-loaded"), false);
    if (c.plantedUsed) {
      // The planted library fills all 16 bytes with 0xEE, so the contents tell which library was
      // called, apart from the mark file.
      EXPECT_EQ(state, Bytes(16, 0xEE));
    } else if (c.siblingUsed) {
      ASSERT_EQ(state.size(), 16u);
      EXPECT_TRUE(std::equal(order[0].begin(), order[0].end(), state.begin()));
      EXPECT_EQ(std::string(state.begin() + 12, state.end()), kMark);
    } else {
      EXPECT_EQ(state, Bytes(16, 0));
    }
  }
}

}  // namespace
