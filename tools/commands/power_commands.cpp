// level and pulse: the bus's power level and the programming pulse.
#include "commands/commands.h"

namespace {

struct Named {
  const char* word;
  int value;
};

// What level and speed accept: a name or the library's code.
bool ParseNamed(const std::vector<std::string>& arguments, const Named* names, std::size_t count,
                const char* what, int& value, std::string& error) {
  // Either spelling gives the same code: "pull-up" and "1" both give 1. The match is exact, so
  // "01" fails. The caller must make sure that there is an argument.
  for (std::size_t i = 0; i < count; ++i) {
    if (arguments[0] == names[i].word || arguments[0] == std::to_string(names[i].value)) {
      value = names[i].value;
      return true;
    }
  }
  // value is left as it was, so the -1 set by ParseLevel or ParseSpeed survives a failed match.
  error = std::string(what) + ", not \"" + arguments[0] + "\"";
  return false;
}

constexpr Named kLevels[] = {{"normal", 0}, {"pull-up", 1}, {"program", 3}};
constexpr Named kSpeeds[] = {{"normal", 0}, {"overdrive", 1}, {"normal2", 2}};

}  // namespace

// Names for output, not the words that the command line takes: "pull-up" is typed, "strong
// pull-up" is printed. Code 2 has no name and gives "unknown".
const char* LevelName(int level) {
  switch (level) {
    case 0:
      return "normal";
    case 1:
      return "strong pull-up";
    case 3:
      return "programming voltage";
  }
  return "unknown";
}

bool ParseLevel(const std::vector<std::string>& arguments, int& level, std::string& error) {
  // -1 stands for no argument, which is valid and means show, not set. It cannot be mistaken for a
  // choice, since no code in the table is negative.
  level = -1;
  return arguments.empty() ||
         ParseNamed(arguments, kLevels, std::size(kLevels),
                    "level sets normal, pull-up or program (0, 1, 3)", level, error);
}

bool ParseSpeed(const std::vector<std::string>& arguments, int& speed, std::string& error) {
  speed = -1;
  return arguments.empty() ||
         ParseNamed(arguments, kSpeeds, std::size(kSpeeds),
                    "speed sets normal, overdrive or normal2 (0, 1, 2)", speed, error);
}

// Only the verdict and the error text matter here; Level parses the same arguments again for the
// value.
bool CheckLevel(const Options& options, std::string& error) {
  int level = 0;
  return ParseLevel(options.arguments, level, error);
}

bool CheckSpeed(const Options& options, std::string& error) {
  int speed = 0;
  return ParseSpeed(options.arguments, speed, error);
}

Failure Level(Context& context) {
  const int port = context.options.port;
  int level = -1;
  std::string unused;
  ParseLevel(context.options.arguments, level, unused);
  const std::int32_t session = context.session->handle();
  // One call serves both uses: its second argument is 1 to read the level and 0 to set the one
  // given.
  const int result = level < 0 ? context.library.ZNMivelLevel(session, 1, 0, 0)
                               : context.library.ZNMivelLevel(session, 0, level, 0);
  // Only a request for programming voltage gets this explanation, as the message would be wrong
  // for the other levels.
  if (result == VESTRAL_NOT_SUPPORTED && level == 3) {
    return Fail(kNotSupported,
                "the adapter on " + PortName(port) + " supplies no programming voltage",
                "ZNMivelLevel", result);
  }
  if (result < 0) return OperationFailed("the power level", port, "ZNMivelLevel", result);
  // Prints the level that the library returned, not the one asked for.
  context.out.Print(std::string(LevelName(result)) + "\n",
                    Json::Object()
                        .Add("command", Json::String("level"))
                        .Add("port", Json::Number(port))
                        .Add("level", Json::Number(result))
                        .Add("name", Json::String(LevelName(result))));
  return Success();
}

Failure Pulse(Context& context) {
  const int port = context.options.port;
  const int result = context.library.ZNProgramPulse(context.session->handle());
  // Tested before the general failure below, so that an adapter without programming voltage gets
  // its own message and kNotSupported.
  if (result == VESTRAL_NOT_SUPPORTED) {
    return Fail(kNotSupported,
                "the adapter on " + PortName(port) + " supplies no programming voltage",
                "ZNProgramPulse", result);
  }
  if (result < 0) return OperationFailed("the programming pulse", port, "ZNProgramPulse", result);
  context.out.Print("pulse delivered\n", Json::Object()
                                             .Add("command", Json::String("pulse"))
                                             .Add("port", Json::Number(port))
                                             .Add("delivered", Json::Bool(true)));
  return Success();
}
