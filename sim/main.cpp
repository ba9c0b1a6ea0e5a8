// vestral-sim: an emulated SK4410R adapter with a simulated bus, on the host layer's socket or
// on a pseudo-terminal.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "command_line.h"
#include "console.h"
#include "pty_transport.h"
#include "socket_transport.h"

namespace {

// The handler only stores this flag, as little else is allowed inside a signal handler. The idle
// main loop looks at it about every 20 ms and then leaves by the normal way out, which removes the
// socket and the links.
volatile sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

// Returns the exit status, so that main can print and leave in one statement: 2 for bad options
// and for a failed start alike, against 0 for a normal stop.
int Fail(const std::string& message) {
  std::fprintf(stderr, "vestral-sim: %s\n", message.c_str());
  return 2;
}

// The root that the library uses when $VESTRAL_ROOT is not set: a private folder of the user's,
// made as the library makes it; empty with `error` set when it is not private.
std::string DefaultRoot(std::string& error) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string root =
      (runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : "/tmp") + "/vestral-" +
      std::to_string(getuid());
  mkdir(root.c_str(), 0700);
  struct stat info {};
  if (lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
      (info.st_mode & 077) != 0) {
    error = "the system root " + root + " is not a private directory of yours";
    return {};
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  sim::CommandLine options;
  std::string problem;
  if (!sim::ParseCommandLine(argc, argv, options, problem)) return Fail(problem);
  if (options.help) {
    std::fputs(sim::ProgramHelp().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("vestral-sim %s\n", VESTRAL_SIM_VERSION);
    return 0;
  }
  const std::string& socketPath = options.socketPath;
  const std::string& link = options.link;
  const int com = options.com;
  std::string root = options.root;
  if (com >= 0 && root.empty()) {
    root = DefaultRoot(problem);
    if (root.empty()) return Fail(problem);
  }
  const bool trace = options.trace;
  bool commands = options.commands;
  const bool stopAtEof = options.stopAtEof;
  const sim::EmulatorConfig& config = options.config;

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);  // run in the background of a shell: reading the terminal just fails

  std::unique_ptr<sim::SocketAdapter> socketAdapter;
  std::unique_ptr<sim::PtyAdapter> ptyAdapter;
  sim::Emulator* emulator = nullptr;
  std::string where;
  try {
    if (!socketPath.empty()) {
      socketAdapter = std::make_unique<sim::SocketAdapter>(socketPath, config);
      emulator = &socketAdapter->emulator();
      where = socketAdapter->path();
      std::printf("vestral-sim: socket %s\n", where.c_str());
      if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(where.c_str(), link.c_str()) != 0) return Fail("cannot link " + link);
      }
    } else {
      ptyAdapter = std::make_unique<sim::PtyAdapter>(config, link);
      emulator = &ptyAdapter->emulator();
      where = ptyAdapter->slave();
      std::printf("vestral-sim: pseudo-terminal %s\n", where.c_str());
      std::printf("vestral-sim: for Wine: ln -sf %s \"$WINEPREFIX/dosdevices/com1\"\n",
                  where.c_str());
    }
  } catch (const std::exception& error) {
    return Fail(error.what());
  }
  if (!link.empty()) std::printf("vestral-sim: linked %s\n", link.c_str());
  if (com >= 0) {
    if (!sim::LinkComPort(root, com, where))
      return Fail("cannot link COM" + std::to_string(com) + " in " + root);
    std::printf("vestral-sim: COM%d of %s\n", com, root.c_str());
  }
  for (const sim::Identity& id : emulator->Devices())
    std::printf("vestral-sim: device %s\n", sim::FormatIdentity(id).c_str());
  if (config.bus.shorted()) std::printf("vestral-sim: bus shorted\n");
  std::fflush(stdout);

  emulator->SetTraceLimit(100000);  // a long run must not grow without end
  std::size_t shown = 0;
  std::string input;
  while (!stopRequested) {
    pollfd standardInput = {0, POLLIN, 0};
    if (commands && poll(&standardInput, 1, 20) > 0) {
      char buffer[512];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) {
        commands = false;  // no more input: go on serving, unless asked to stop then
        if (stopAtEof) stopRequested = 1;
      }
      if (n > 0) input.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t newline; (newline = input.find('\n')) != std::string::npos;) {
        const std::string line = input.substr(0, newline);
        input.erase(0, newline + 1);
        if (line == "quit") {
          stopRequested = 1;
          break;
        }
        std::fputs(sim::RunConsoleCommand(*emulator, line).c_str(), stdout);
      }
      std::fflush(stdout);
    } else if (!commands) {
      usleep(20000);
    }
    if (!trace) continue;
    const auto entries = emulator->TraceFrom(shown, shown);
    for (const sim::TraceEntry& entry : entries) {
      std::printf("%s\n", sim::FormatTraceEntry(entry).c_str());
    }
    if (!entries.empty()) std::fflush(stdout);
  }
  socketAdapter.reset();
  ptyAdapter.reset();
  if (com >= 0) unlink((root + "/devices/com" + std::to_string(com)).c_str());
  if (!socketPath.empty() && !link.empty()) unlink(link.c_str());
  std::printf("vestral-sim: stopped\n");
  return 0;
}
