// speed and info: the bus speed, and what the library and the adapter say of themselves.
#include <cstdio>
#include <cstring>

#include "commands/commands.h"

namespace {

// A baud code of the line parameters as bits per second; 0 for a code that names no rate.
long BaudRate(int code) {
#define VESTRAL_RATE_OF(baudCode, rate) \
  if (code == (baudCode)) return rate;
  VESTRAL_BAUD_CODES(VESTRAL_RATE_OF)
#undef VESTRAL_RATE_OF
  return 0;
}

Json BaudJson(int code) {
  const long rate = BaudRate(code);
  return rate != 0 ? Json::Number(rate) : Json::Null();
}

std::string BaudText(int code) {
  const long rate = BaudRate(code);
  return rate != 0 ? std::to_string(rate) : "code " + std::to_string(code);
}

std::string Column(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : std::string(width - text.size(), ' ') + text;
}

}  // namespace

const char* SpeedName(int speed) {
  switch (speed) {
    case 0:
      return "normal";
    case 1:
      return "overdrive";
    case 2:
      return "normal2";
  }
  return "unknown";
}

Failure Speed(Context& context) {
  const int port = context.options.port;
  int speed = -1;
  std::string unused;
  ParseSpeed(context.options.arguments, speed, unused);
  const std::int32_t session = context.session->handle();
  int result = context.library.ZNMivelCom(session, 1, 0);
  if (speed >= 0) {
    result = context.library.ZNMivelCom(session, 0, speed);
    if (result < 0) return OperationFailed("setting the bus speed", port, "ZNMivelCom", result);
    // A set that the adapter did not answer in full leaves the speed as it was; set to normal
    // speed, the result alone cannot tell, so the speed is read back.
    const int now = context.library.ZNMivelCom(session, 1, 0);
    if (now != speed) {
      return Fail(kExchangeFailed,
                  "the adapter on " + PortName(port) + " did not take speed " + SpeedName(speed),
                  "ZNMivelCom", result);
    }
    result = now;
  }
  if (result < 0) return OperationFailed("reading the bus speed", port, "ZNMivelCom", result);
  context.out.Print(std::string(SpeedName(result)) + "\n",
                    Json::Object()
                        .Add("command", Json::String("speed"))
                        .Add("port", Json::Number(port))
                        .Add("speed", Json::Number(result))
                        .Add("name", Json::String(SpeedName(result))));
  return Success();
}

Failure Info(Context& context) {
  const int port = context.options.port;
  Library& library = context.library;
  const std::int32_t session = context.session->handle();

  const int bus = library.ZNTouchReset(session);
  if (bus < 0) return OperationFailed("the bus reset", port, "ZNTouchReset", bus);
  // After the reset: its answer completes the version text with the chip's revision.
  char version[VESTRAL_VERSION_LENGTH] = {};
  library.ZNGetVersion(version);
  VestralAdapterRecord adapter{};
  int result = library.ZNGetAdapterSpec(session, &adapter);
  if (result != VESTRAL_SUCCESS)
    return OperationFailed("reading the adapter's record", port, "ZNGetAdapterSpec", result);
  VestralLineRecord line{};
  std::memcpy(line.adapterName, "RQ6204", sizeof line.adapterName);
  line.direction = 1;
  result = library.ZNLine(session, &line);
  if (result != VESTRAL_SUCCESS) {
    return OperationFailed("reading the line parameters", port, "ZNLine", result);
  }
  const int speed = library.ZNMivelCom(session, 1, 0);
  if (speed < 0) return OperationFailed("reading the bus speed", port, "ZNMivelCom", speed);
  const int level = library.ZNMivelLevel(session, 1, 0, 0);
  if (level < 0) return OperationFailed("reading the power level", port, "ZNMivelLevel", level);

  adapter.description[sizeof adapter.description - 1] = '\0';
  version[sizeof version - 1] = '\0';
  const int capabilities[] = {adapter.capability0, adapter.capability2, adapter.programVoltage,
                              adapter.capability6, adapter.capability8};

  std::string human = "library:      " + std::string(version) + "\n" +
                      "port:         " + PortName(port) + "\n" + "bus:          " + BusName(bus) +
                      "\n" + "adapter:      " + adapter.description + "\n" +
                      "  programming voltage: " + (adapter.programVoltage != 0 ? "yes" : "no") +
                      "\n  capability words:    ";
  Json capabilityJson = Json::Array();
  for (const int word : capabilities) {
    human += std::to_string(word) + " ";
    capabilityJson.Push(Json::Number(word));
  }
  human.pop_back();
  human += std::string("\nbus speed:    ") + SpeedName(speed) + "\n" +
           "power level:  " + LevelName(level) + "\n" +
           "line parameters (shared by every port):\n" +
           "  bus speed   slew  write-1 low  sample offset  search baud  bit baud  byte baud\n";
  Json rows = Json::Array();
  for (int row = 0; row < 3; ++row) {
    const auto& r = line.row[row];
    human += "  " + std::string(SpeedName(row)) +
             std::string(10 - std::strlen(SpeedName(row)), ' ') +
             Column(std::to_string(r.slew), 6) + Column(std::to_string(r.write1Low), 13) +
             Column(std::to_string(r.sampleOffset), 15) + Column(BaudText(r.maxBaudSearch), 13) +
             Column(BaudText(r.maxBaudBit), 10) + Column(BaudText(r.maxBaudByte), 11) + "\n";
    rows.Push(Json::Object()
                  .Add("speed", Json::String(SpeedName(row)))
                  .Add("slew", Json::Number(r.slew))
                  .Add("write1_low", Json::Number(r.write1Low))
                  .Add("sample_offset", Json::Number(r.sampleOffset))
                  .Add("max_baud_search", BaudJson(r.maxBaudSearch))
                  .Add("max_baud_bit", BaudJson(r.maxBaudBit))
                  .Add("max_baud_byte", BaudJson(r.maxBaudByte)));
  }
  human += "  highest baud rate " + BaudText(line.maxBaud) + ", block chunk " +
           std::to_string(line.blockChunk) + " adapter bytes, reserved parameter " +
           std::to_string(line.reservedParameter) + "\n";

  context.out.Print(
      human,
      Json::Object()
          .Add("command", Json::String("info"))
          .Add("port", Json::Number(port))
          .Add("version", Json::String(version))
          .Add("bus", Json::String(BusName(bus)))
          .Add("adapter", Json::Object()
                              .Add("description", Json::String(adapter.description))
                              .Add("program_voltage", Json::Bool(adapter.programVoltage != 0))
                              .Add("capabilities", std::move(capabilityJson)))
          .Add("speed", Json::Number(speed))
          .Add("speed_name", Json::String(SpeedName(speed)))
          .Add("level", Json::Number(level))
          .Add("level_name", Json::String(LevelName(level)))
          .Add("line", Json::Object()
                           .Add("speeds", std::move(rows))
                           .Add("max_baud", BaudJson(line.maxBaud))
                           .Add("block_chunk", Json::Number(line.blockChunk))
                           .Add("reserved", Json::Number(line.reservedParameter))));
  return Success();
}
