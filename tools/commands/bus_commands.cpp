// reset, bit, byte, block and read-id: the bus's elementary exchanges, hex in and hex out.
#include <algorithm>
#include <cctype>

#include "commands/commands.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

constexpr std::size_t kLongestBlock = 1024;
constexpr std::uint8_t kReadIdentity = 0x33;

// A block's reset that reported neither presence gives the same result for an empty bus and a
// shorted one: a reset of its own tells them apart.
Failure NothingAnswered(Context& context, const std::string& text, const char* function,
                        int result) {
  const int port = context.options.port;
  const int reset = context.library.ZNTouchReset(context.session->handle());
  if (reset == VESTRAL_BUS_SHORTED) return BusShorted(port, "ZNTouchReset", reset);
  return Fail(kNoDevice, text + PortName(port), function, result);
}

}  // namespace

const char* BusName(int resetResult) {
  switch (resetResult) {
    case VESTRAL_NO_PRESENCE:
      return "no device";
    case VESTRAL_PRESENCE:
      return "presence";
    case VESTRAL_ALARMING_PRESENCE:
      return "alarming presence";
    case VESTRAL_BUS_SHORTED:
      return "shorted";
  }
  return "unknown";
}

bool ParseBit(const std::vector<std::string>& arguments, int& bit, std::string& error) {
  bit = 1;
  if (arguments.empty()) return true;
  if (arguments[0] == "0" || arguments[0] == "1") {
    bit = arguments[0][0] - '0';
    return true;
  }
  error = "bit sends 0 or 1, not \"" + arguments[0] + "\"";
  return false;
}

bool ParseByte(const std::vector<std::string>& arguments, int& byte, std::string& error) {
  byte = 0xFF;
  if (arguments.empty()) return true;
  const std::string& text = arguments[0];
  if (text.empty() || text.size() > 2 || HexDigit(text[0]) < 0 ||
      (text.size() == 2 && HexDigit(text[1]) < 0)) {
    error = "byte sends one byte in hexadecimal (00 to FF), not \"" + text + "\"";
    return false;
  }
  byte = text.size() == 1 ? HexDigit(text[0]) : HexDigit(text[0]) * 16 + HexDigit(text[1]);
  return true;
}

bool ParseBlock(const std::string& command, const std::vector<std::string>& arguments,
                std::vector<std::uint8_t>& bytes, std::string& error) {
  bytes.clear();
  std::string digits;
  for (const std::string& argument : arguments) {
    for (const char c : argument) {
      if (std::isspace(static_cast<unsigned char>(c))) continue;
      if (HexDigit(c) < 0) {
        error = command + " takes hexadecimal bytes, not \"" + argument + "\"";
        return false;
      }
      digits += c;
    }
  }
  if (digits.empty()) {
    error = command + " needs at least one byte";
    return false;
  }
  if (digits.size() % 2 != 0) {
    error = command + " takes two hexadecimal digits a byte, not an odd number of digits (" +
            std::to_string(digits.size()) + ")";
    return false;
  }
  if (digits.size() / 2 > kLongestBlock) {
    error = (command == "block" ? std::string("a block holds") : command + " takes") + " at most " +
            std::to_string(kLongestBlock) + " bytes, not " + std::to_string(digits.size() / 2);
    return false;
  }
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
  }
  return true;
}

bool CheckBit(const Options& options, std::string& error) {
  int bit = 0;
  return ParseBit(options.arguments, bit, error);
}

bool CheckByte(const Options& options, std::string& error) {
  int byte = 0;
  return ParseByte(options.arguments, byte, error);
}

bool CheckBlock(const Options& options, std::string& error) {
  std::vector<std::uint8_t> bytes;
  return ParseBlock("block", options.arguments, bytes, error);
}

Failure Reset(Context& context) {
  const int port = context.options.port;
  const int result = context.library.ZNTouchReset(context.session->handle());
  if (result < 0) return OperationFailed("the bus reset", port, "ZNTouchReset", result);
  if (result == VESTRAL_BUS_SHORTED) return BusShorted(port, "ZNTouchReset", result);
  context.out.Print(std::string(BusName(result)) + "\n",
                    Json::Object()
                        .Add("command", Json::String("reset"))
                        .Add("port", Json::Number(port))
                        .Add("result", Json::Number(result))
                        .Add("bus", Json::String(BusName(result))));
  return Success();
}

Failure Bit(Context& context) {
  const int port = context.options.port;
  int bit = 1;
  std::string unused;
  ParseBit(context.options.arguments, bit, unused);
  const int result = context.library.ZNTouchBit(context.session->handle(), bit);
  if (result < 0) return OperationFailed("the bit time slot", port, "ZNTouchBit", result);
  context.out.Print(std::to_string(result) + "\n", Json::Object()
                                                       .Add("command", Json::String("bit"))
                                                       .Add("port", Json::Number(port))
                                                       .Add("sent", Json::Number(bit))
                                                       .Add("read", Json::Number(result)));
  return Success();
}

Failure Byte(Context& context) {
  const int port = context.options.port;
  int byte = 0xFF;
  std::string unused;
  ParseByte(context.options.arguments, byte, unused);
  const int result = context.library.ZNTouchByte(context.session->handle(), byte);
  if (result < 0) return OperationFailed("the byte time slots", port, "ZNTouchByte", result);
  context.out.Print(Hex(result) + "\n", Json::Object()
                                            .Add("command", Json::String("byte"))
                                            .Add("port", Json::Number(port))
                                            .Add("sent", Json::String(Hex(byte)))
                                            .Add("read", Json::String(Hex(result))));
  return Success();
}

Failure Block(Context& context) {
  const int port = context.options.port;
  const bool reset = !context.options.noReset;
  std::vector<std::uint8_t> bytes;
  std::string unused;
  ParseBlock("block", context.options.arguments, bytes, unused);
  const std::vector<std::uint8_t> sent = bytes;
  const auto length = static_cast<std::int32_t>(bytes.size());
  const char* function = reset ? "ZNBlockIO" : "ZNBlockStream";
  const int result = (reset ? context.library.ZNBlockIO : context.library.ZNBlockStream)(
      context.session->handle(), bytes.data(), length);
  if (result == VESTRAL_NO_DEVICE_AT_RESET) {
    return NothingAnswered(context, "no device answered the reset on ", function, result);
  }
  if (result < 0) return OperationFailed("the block", port, function, result);
  if (result != length) {
    return Fail(kExchangeFailed, "the block on " + PortName(port) + " came back short", function,
                result);
  }
  context.out.Print(HexBytes(bytes, " ") + "\n",
                    Json::Object()
                        .Add("command", Json::String("block"))
                        .Add("port", Json::Number(port))
                        .Add("reset", Json::Bool(reset))
                        .Add("sent", Json::String(HexBytes(sent, "")))
                        .Add("received", Json::String(HexBytes(bytes, ""))));
  return Success();
}

Failure ReadId(Context& context) {
  const int port = context.options.port;
  std::uint8_t bytes[9] = {kReadIdentity, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const int result = context.library.ZNBlockIO(context.session->handle(), bytes, sizeof bytes);
  if (result == VESTRAL_NO_DEVICE_AT_RESET) {
    return NothingAnswered(context, "no device answered on ", "ZNBlockIO", result);
  }
  if (result < 0) return OperationFailed("reading the identity", port, "ZNBlockIO", result);
  const std::uint8_t* id = bytes + 1;
  if (VesdevCrc8(id, 8) != 0 || id[0] == 0) {
    return Fail(kExchangeFailed,
                "the identity read on " + PortName(port) + " (" + FormatIdentity(id) +
                    ") is not a valid identity: with several devices on the bus, use search");
  }
  context.out.Print(FormatIdentity(id) + "  family " + Hex(id[0]) + "\n",
                    Json::Object()
                        .Add("command", Json::String("read-id"))
                        .Add("port", Json::Number(port))
                        .Add("device", IdentityJson(id)));
  return Success();
}

bool ParseIdentity(const std::string& text, Id& id, std::string& error) {
  std::string digits;
  const bool dotted = text.size() == 18 && text[2] == '.' && text[15] == '.';
  if (dotted) {
    digits = text.substr(0, 2) + text.substr(3, 12) + text.substr(16, 2);
  } else if (text.size() == 16) {
    digits = text;
  }
  const bool hex = digits.size() == 16 && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return HexDigit(c) >= 0; });
  if (!hex) {
    error = "\"" + text +
            "\" is no identity (as search prints it, 28.0000A1B2C3D4.A1, or its 16 digits as a "
            "block sends them, 28D4C3B2A10000A1)";
    return false;
  }
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] =
        static_cast<std::uint8_t>(HexDigit(digits[2 * i]) * 16 + HexDigit(digits[2 * i + 1]));
  }
  if (dotted) {
    // Family code, serial number from its last byte to its first, CRC.
    for (int i = 0; i < 8; ++i) id[i] = bytes[i == 0 || i == 7 ? i : 7 - i];
  } else {
    std::copy(bytes, bytes + 8, id.begin());
  }
  if (VesdevCrc8(id.data(), 8) != 0) {
    error = "the CRC of the identity " + text + " does not hold (" + FormatIdentity(id.data()) +
            " would end in ." + Hex(VesdevCrc8(id.data(), 7)) + ")";
    return false;
  }
  return true;
}
