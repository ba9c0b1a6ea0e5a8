// vestral: the command-line front end of the VESTRAL library. A caller like any other: it loads
// the library and uses its exports, and nothing else of it.
#include <cstdio>
#include <memory>

#include "commands/commands.h"
#include "help.h"
#include "options.h"
#include "output.h"
#include "platform/debug_option.h"
#include "platform/device_map.h"
#include "platform/embedded_adapter.h"
#include "platform/system.h"
#include "port_session.h"
#include "vestral_library.h"

namespace {

// What a command did that nobody could read is not done: a failed write of the output comes
// first.
int Finish(const Output& out, Failure failure, const std::string& command, int port) {
  if (const Failure output = Output::WriteFailure(); output.failed()) failure = output;
  // Stopped because the reader of its output went: as a failed write of it, without a word.
  if (failure.code == kInterrupted && OutputReaderGone()) {
    failure = Fail(kOutputClosed, "the output was closed");
  }
  if (failure.failed()) out.Report(failure, command, port);
  return failure.code;
}

Failure RunWithPort(const CommandSpec& command, const Options& options, Library& library,
                    DeviceLibrary& devices, const Output& out) {
  if (command.port == PortUse::kOwn || command.port == PortUse::kNone) {
    Context context{options, library, devices, out, nullptr};
    return command.run(context);
  }
  PortSession session(library, options.port);
  Failure failure = session.Start(options.waitSeconds);
  if (failure.failed()) return failure;
  failure = session.SetUp(command.port != PortUse::kSetUpShort);
  if (!failure.failed()) {
    Context context{options, library, devices, out, &session};
    failure = command.run(context);
  }
  // An interrupt that came while the command's last call ran does not undo what it did.
  session.Close();
  return failure;
}

// A command line that cannot be read: its line, and with --json a document that says it too.
int BadArguments(const std::string& error, bool json, const std::string& command) {
  Output::Note("vestral: " + error + " (see vestral --help)");
  if (json) {
    Json document = Json::Object();
    if (!command.empty()) document.Add("command", Json::String(command));
    document.Add("error", Output::ErrorJson(Fail(kBadArguments, error)));
    Output(true).Print("", document);
  }
  return kBadArguments;
}

}  // namespace

int main(int argc, char** argv) {
  GuardStandardStreams();
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    return BadArguments(error, AskedForJson(argc, argv),
                        options.commandGiven ? options.command : std::string());
  }
  if (options.command == "help" || options.help) {
    std::string name;
    if (options.command == "help") {
      if (!options.arguments.empty()) name = options.arguments[0];
    } else if (options.commandGiven) {
      name = options.command;
    }
    const CommandSpec* command = name.empty() ? nullptr : FindCommand(name);
    if (!name.empty() && command == nullptr) {
      return BadArguments("unknown command \"" + name + "\"", options.json, options.command);
    }
    std::fputs((command != nullptr ? CommandHelp(*command) : ToolHelp()).c_str(), stdout);
    return Finish(Output(false), Success(), "help", -1);
  }

  const Output out(options.json);
  const CommandSpec& command = *FindCommand(options.command);
  const std::string name = options.version ? "version" : command.name;
  CatchInterrupts();

  // Everything that the library reads when it attaches comes first: the emulated adapter's
  // root, the debug settings. Then the library, and last the command.
  Failure failure;
  std::unique_ptr<EmbeddedAdapter> embedded;
  if (options.sim) {
    embedded = EmbeddedAdapter::Start(options.port, options.simBus, failure);
    if (!embedded) return Finish(out, failure, name, options.port);
  }
  DebugLog debug;
  if (options.debugLevel > 0 &&
      !debug.Arrange(options.debugLevel, embedded ? embedded->root() : std::string(), error)) {
    return Finish(out, Fail(kUnusable, "the debug log cannot be arranged: " + error), name,
                  options.port);
  }
  // A root the library cannot use fails every call that needs it: said here in its own words.
  if (!options.sim && !options.version && command.port != PortUse::kNone) {
    std::string root;
    if (Failure unusable = SystemRootFolder(root); unusable.failed()) {
      return Finish(out, unusable, name, options.port);
    }
  }
  Library library;
  if (!library.Load(error)) return Finish(out, Fail(kUnusable, error), name, options.port);
  // The device layer, when a command asks for it, after VESTRAL, which it uses.
  DeviceLibrary devices;

  if (options.version) {
    char version[VESTRAL_VERSION_LENGTH] = {};
    library.ZNGetVersion(version);
    version[sizeof version - 1] = '\0';
    out.Print(std::string("vestral ") + kToolVersion + "\n" + version + "\n",
              Json::Object()
                  .Add("command", Json::String("version"))
                  .Add("tool", Json::String(kToolVersion))
                  .Add("library", Json::String(version)));
  } else {
    failure = RunWithPort(command, options, library, devices, out);
  }
  // The session is over and the port given back: the log is shown to its end and the emulated
  // adapter goes. The library detaches at the process's end. (Unloading it now would leave
  // what it keeps for its whole life unreachable.)
  debug.Finish();
  embedded.reset();
  return Finish(out, failure, name, options.port);
}
