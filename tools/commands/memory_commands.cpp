// mem read and mem write: a memory device's bytes through the device library, which checks
// each read against a second one and reads back all that it writes.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "commands/commands.h"
#include "progress.h"

namespace {

// What the words after mem come to. ParseMemory fills it, once for CheckMem, which throws it away,
// and again for Mem, which acts on it.
struct MemoryRequest {
  bool write = false;
  Id id{};
  int address = 0;
  std::vector<std::uint8_t> data;  // write: the bytes
  // Set for a write too, to the number of bytes in data, so that Mem can use one range check and
  // one set of messages for both actions.
  int length = 0;                  // read: how many
};

// Decimal, or hexadecimal after 0x: 0 to 65535.
bool Number(const std::string& text, int& value) {
  // At least one character must follow the prefix. A bare "0x" therefore counts as decimal and is
  // then refused because of its x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  // Five digits are enough for 65535 and keep the conversion far from overflow: the largest
  // hexadecimal text let through, FFFFF, is 1048575. Leading zeros count as digits, so "000016" is
  // refused.
  if (digits.empty() || digits.size() > 5) return false;
  // strtol would accept a sign or leading spaces and stop quietly at the first odd character.
  // Testing each one first refuses "-1", " 5" and "12k".
  for (const char c : digits) {
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
              : std::isdigit(static_cast<unsigned char>(c)))) {
      return false;
    }
  }
  // The base is given outright, so "010" is ten and not an octal eight.
  const long number = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
  if (number > 0xFFFF) return false;
  value = static_cast<int>(number);
  return true;
}

// Goes from left to right and stops at the first fault, with error set. On false the request may
// be partly filled and must not be used.
bool ParseMemory(const std::vector<std::string>& arguments, MemoryRequest& request,
                 std::string& error) {
  const std::string action = arguments.empty() ? std::string() : arguments[0];
  if (action != "read" && action != "write") {
    error = "mem needs read ID ADDRESS LENGTH, or write ID ADDRESS HEX...";
    return false;
  }
  request.write = action == "write";
  // The action counts as an argument: a read has exactly four, while a write has four or more
  // because its bytes may be spread over several.
  if (arguments.size() < 4 || (!request.write && arguments.size() > 4)) {
    error =
        request.write ? "mem write needs ID ADDRESS HEX..." : "mem read needs ID ADDRESS LENGTH";
    return false;
  }
  if (!ParseIdentity(arguments[1], request.id, error)) return false;
  if (!Number(arguments[2], request.address)) {
    error =
        "the address is a number from 0 to 65535 (or 0x0 to 0xFFFF), not \"" + arguments[2] + "\"";
    return false;
  }
  if (request.write) {
    const std::vector<std::string> bytes(arguments.begin() + 3, arguments.end());
    if (!ParseBlock("mem write", bytes, request.data, error)) return false;
    request.length = static_cast<int>(request.data.size());
  } else if (!Number(arguments[3], request.length)) {
    error = "the length is a number from 0 to 65535, not \"" + arguments[3] + "\"";
    return false;
  }
  return true;
}

// "0000  56 45 53 54 52 41 4C 20  65 6D 75 6C 61 74 65 64  VESTRAL emulated"
std::string Dump(int address, const std::vector<std::uint8_t>& data) {
  // Rows start at the address asked for, not at a multiple of 16: a dump from 0x0005 has rows
  // 0005, 0015 and so on. Empty data gives an empty text.
  std::string text;
  for (std::size_t row = 0; row < data.size(); row += 16) {
    // Room for six hexadecimal digits, the space and the closing zero.
    char head[8];
    std::snprintf(head, sizeof head, "%04X ",
                  static_cast<unsigned>(address) + static_cast<unsigned>(row));
    std::string hex = head;
    std::string characters;
    // Runs through all 16 columns even when the data ends earlier, so that the characters of a
    // short last row stay in line with those above.
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i - row == 8) hex += " ";
      if (i < data.size()) {
        hex += ' ';
        hex += Hex(data[i]);
        // Only 0x20 to 0x7E are shown as they are; control bytes, 7F and bytes from 80 up become
        // dots, so they cannot disturb a terminal.
        characters += data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
      } else {
        hex += "   ";
      }
    }
    text += hex + "  " + characters + "\n";
  }
  return text;
}

// High byte first, then low. The second call passes the whole address and relies on Hex to keep
// its low eight bits.
std::string Address(int address) { return "0x" + Hex(address >> 8) + Hex(address); }

// " failed at 0x0028: expected 6C 6F, found FF FF (the memory did not confirm the copy); the 8
// bytes from 0x0020 hold what was written"
std::string WhyNotWritten(const VesdevWriteReport& report, int address) {
  std::string text = " failed";
  // Before any part was written: the reads of a row that the write keeps did not agree.
  if (report.stopped == VESDEV_STOPPED_NOWHERE) return text + ": its reads did not agree";
  // The expected and found bytes are shown only when the report names a place and holds at least
  // one byte.
  if (report.at >= 0 && report.count > 0) {
    const std::vector<std::uint8_t> expected(report.expected, report.expected + report.count);
    const std::vector<std::uint8_t> found(report.found, report.found + report.count);
    text += " at " + Address(report.at) + ": expected " + HexBytes(expected, " ") + ", found " +
            HexBytes(found, " ");
  }
  switch (report.stopped) {
    case VESDEV_STOPPED_SCRATCHPAD:
      text += " (its scratchpad did not read back as written, twice; that part was not copied)";
      break;
    case VESDEV_STOPPED_COPY:
      text += " (the memory did not confirm the copy: it refused it, or lacked the power)";
      break;
    case VESDEV_STOPPED_MEMORY:
      text +=
          " (every copy was confirmed, and the memory did not keep it: write-protected, or "
          "worn out)";
      break;
    default:
      break;
  }
  // The count runs from the start of the whole request, not of the page that failed, because Mem
  // has added the earlier pages to it.
  if (report.verified > 0) {
    text += "; the " + std::to_string(report.verified) + " byte" +
            (report.verified == 1 ? "" : "s") + " from " + Address(address) +
            " hold what was written";
  }
  return text;
}

}  // namespace

// Tests only the form of the arguments. Whether the device is a memory and the range fits it needs
// the device library, so Mem tests that.
bool CheckMem(const Options& options, std::string& error) {
  MemoryRequest request;
  return ParseMemory(options.arguments, request, error);
}

Failure Mem(Context& context) {
  const int port = context.options.port;
  MemoryRequest request;
  std::string error;
  // The result is dropped because CheckMem has already accepted these same arguments.
  ParseMemory(context.options.arguments, request, error);
  if (!context.devices.Load(error)) return Fail(kUnusable, error);
  const std::string name = FormatIdentity(request.id.data());
  const VesdevFamilyInfo family = context.devices.Family(request.id[0]);
  if (family.kind != VESDEV_KIND_MEMORY) {
    return Fail(kNotSupported,
                name + " is no memory that this library knows (family " + Hex(request.id[0]) +
                    (family.name[0] != '\0' ? std::string(", ") + family.name : std::string()) +
                    ")");
  }
  // Ending exactly at the last byte is allowed: with 512 bytes, 2 from 510 pass and 3 do not. Both
  // numbers are at most 65535 when read from text, so their sum fits an int.
  if (request.address + request.length > family.memoryBytes) {
    return Fail(kBadArguments, "the memory of " + name + " holds " +
                                   std::to_string(family.memoryBytes) + " bytes; " +
                                   std::to_string(request.length) +
                                   (request.length == 1 ? " byte from " : " bytes from ") +
                                   std::to_string(request.address) +
                                   (request.length == 1 ? " goes beyond it" : " go beyond it"));
  }

  const std::int32_t session = context.session->handle();
  std::vector<std::uint8_t> data = request.data;
  // Makes the buffer that a read fills; for a write the size is already right and nothing changes.
  data.resize(static_cast<std::size_t>(request.length));
  const char* function = request.write ? "VesdevWriteMemoryReport" : "VesdevReadMemory";
  VesdevWriteReport report{};
  int result = 0;
  if (request.write) {
    // Page by page, so that a person watching a long write sees how far it has come; each
    // page is written and read back as a write of its own would be.
    Progress progress(context.out);
    // Without a known page size the whole request is one part. The lower bound of 1 keeps the
    // modulo below from dividing by zero.
    const int page = std::max(1, family.pageBytes > 0 ? family.pageBytes : request.length);
    int written = 0;
    do {
      const int at = request.address + written;
      // The first part ends at a page boundary, so later ones start on one. With pages of 32, 50
      // bytes from address 40 go as 24 and then 26.
      const int part = std::min(request.length - written, page - at % page);
      result = context.devices.VesdevWriteMemoryReport(session, request.id.data(), at,
                                                       data.data() + written, part, &report);
      if (result != VESDEV_OK) {
        // Counts in the pages finished by earlier calls: 24 bytes written before and 8 verified in
        // this call make 32. Those pages stay written; nothing is rolled back.
        report.verified += written;
        break;
      }
      written += part;
      progress.Show("writing " + name + ": " + std::to_string(written) + " of " +
                    std::to_string(request.length) + " bytes written and read back");
    } while (written < request.length);
  } else {
    result = context.devices.VesdevReadMemory(session, request.id.data(), request.address,
                                              data.data(), request.length);
  }
  const std::string what =
      (request.write ? "writing the memory of " : "reading the memory of ") + name;
  // Negative results are failures of the call itself; the statuses handled below are answers about
  // the device.
  if (result < 0) return OperationFailed(what, port, function, result);
  switch (result) {
    case VESDEV_OK:
      break;
    case VESDEV_ABSENT:
      return Fail(kNoDevice, name + " did not answer on " + PortName(port));
    case VESDEV_VERIFY_FAILED:
      if (request.write) {
        return Fail(kExchangeFailed,
                    what + " on " + PortName(port) + WhyNotWritten(report, request.address));
      }
      return Fail(kExchangeFailed,
                  what + " on " + PortName(port) + " failed: its reads did not agree");
    default:
      return Fail(kExchangeFailed, what + " on " + PortName(port) + " failed (status " +
                                       std::to_string(result) + ")");
  }
  Json document = Json::Object()
                      .Add("command", Json::String("mem"))
                      .Add("port", Json::Number(port))
                      .Add("action", Json::String(request.write ? "write" : "read"))
                      .Add("id", Json::String(name))
                      .Add("address", Json::Number(request.address))
                      .Add("length", Json::Number(request.length))
                      .Add("data", Json::String(HexBytes(data, "")));
  const std::string human = request.write ? "wrote " + std::to_string(request.length) + " byte" +
                                                (request.length == 1 ? "" : "s") + " at 0x" +
                                                Hex(request.address >> 8) + Hex(request.address) +
                                                " of " + name + ", read back and verified\n"
                                          : Dump(request.address, data);
  context.out.Print(human, document);
  return Success();
}
