/*
 * Builds results as JSON or text and writes them out, data on standard output and notes on
 * standard error. A Json value is a tree of members that Text() turns into one line by calling
 * itself on each child. Print writes that line or the human text and then flushes, and a failed
 * flush leaves its errno in outputError, which the whole process shares. Once it is set, Summary
 * stays silent and WriteFailure turns it into the Failure to report.
 */
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "log_follower.h"
#include "platform/system.h"

namespace {

// The errno of the first write of standard output that failed; 0 while none has.
int outputError = 0;

// Flushes standard output; a failure stops the tool, since nobody can see what it does.
void FlushOutput() {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return;
  // The first errno is kept because WriteFailure tells a closed pipe from other causes by it.
  // ferror can still be set by an earlier write while errno is 0; EIO then keeps the failure from
  // looking like none.
  if (outputError == 0) outputError = errno != 0 ? errno : EIO;
  RequestStop();
}

// A string as JSON: escaped by the JSON library, UTF-8 kept as it is (a topic or a name may
// hold any character), a byte that is not UTF-8 replaced by U+FFFD rather than passed on.
std::string Quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Json Json::String(const std::string& text) { return Json(Kind::kLiteral, Quoted(text)); }
Json Json::Number(long long value) { return Json(Kind::kLiteral, std::to_string(value)); }
Json Json::Bool(bool value) { return Json(Kind::kLiteral, value ? "true" : "false"); }
Json Json::Real(double value) { return Json(Kind::kLiteral, Decimal(value)); }

Json& Json::Add(const std::string& key, Json value) {
  members_.emplace_back(key, std::move(value));
  return *this;
}

std::string Json::Text() const {
  if (kind_ == Kind::kLiteral) return literal_;
  std::string out = kind_ == Kind::kObject ? "{" : "[";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) out += ", ";
    // Array elements carry an empty key, which is left out: two pushed numbers give "[1, 2]",
    // while an object with key a gives "{"a": 1}".
    if (kind_ == Kind::kObject) out += Quoted(members_[i].first) + ": ";
    out += members_[i].second.Text();
  }
  return out + (kind_ == Kind::kObject ? "}" : "]");
}

std::string Hex(int byte) {
  char text[3];
  // The mask holds the result to two digits, which with the terminator fill `text`: -1 gives "FF".
  std::snprintf(text, sizeof text, "%02X", byte & 0xFF);
  return text;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    out += Hex(bytes[i]);
  }
  return out;
}

std::string Decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  // 21.5 arrives as "21.5000" and is cut to "21.5"; 20 stops at "20.0", since the zero right after
  // the point stays.
  std::string out = text;
  while (out.size() > 1 && out.back() == '0' && out[out.size() - 2] != '.') out.pop_back();
  // A tiny negative such as -0.00001 rounds to "-0.0000" and would otherwise show a sign on zero.
  return out == "-0.0" ? "0.0" : out;
}

std::string FormatIdentity(const std::uint8_t* id) {
  std::string text = Hex(id[0]) + ".";
  // The serial number is stored lowest byte first, so it is read backwards: D4 C3 B2 A1 00 00
  // becomes 0000A1B2C3D4.
  for (int i = 6; i >= 1; --i) text += Hex(id[i]);
  return text + "." + Hex(id[7]);
}

Json IdentityJson(const std::uint8_t* id) {
  return Json::Object()
      .Add("id", Json::String(FormatIdentity(id)))
      .Add("family", Json::String(Hex(id[0])))
      .Add("rom", Json::String(HexBytes(std::vector<std::uint8_t>(id, id + 8), "")));
}

void Output::Print(const std::string& human, const Json& document) const {
  LogFollower::ShowNew();
  if (json_) {
    std::printf("%s\n", document.Text().c_str());
  } else {
    std::fputs(human.c_str(), stdout);
  }
  FlushOutput();
}

void Output::Summary(const std::string& line) const {
  // After data that nobody could read, a count of it would mislead.
  if (json_ || outputError != 0) return;
  // Puts the data ahead of its count where both streams reach one terminal.
  std::fflush(stdout);
  Note(line);
}

Json Output::ErrorJson(const Failure& failure) {
  Json error = Json::Object()
                   .Add("message", Json::String(failure.text))
                   .Add("exit_code", Json::Number(failure.code));
  if (failure.function != nullptr) {
    error.Add("function", Json::String(failure.function))
        .Add("result", Json::Number(failure.result))
        .Add("meaning", Json::String(ResultWords(failure.function, failure.result)));
  }
  return error;
}

void Output::Report(const Failure& failure, const std::string& command, int port) const {
  if (failure.code == kOutputClosed) return;
  std::fflush(stdout);
  Note(FailureLine(failure));
  // A document cannot go to an output that just failed, and a documented failure would appear
  // twice.
  if (!json_ || failure.code == kOutputFailed || failure.documented) return;
  Json document = Json::Object();
  if (!command.empty()) document.Add("command", Json::String(command));
  // Zero is a real port, COM0; only a negative number means that no port is concerned.
  if (port >= 0) document.Add("port", Json::Number(port));
  document.Add("error", ErrorJson(failure));
  Print("", document);
}

Failure Output::WriteFailure() {
  // Data may still sit in the buffer, so an error can first show here.
  FlushOutput();
  if (outputError == 0) return Success();
  if (outputError == EPIPE) return Fail(kOutputClosed, "the output was closed");
  return Fail(kOutputFailed, std::string("cannot write the output: ") + std::strerror(outputError));
}

void Output::Note(const std::string& text) {
  LogFollower::ShowNew();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}
