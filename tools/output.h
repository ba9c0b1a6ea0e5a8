// What the tool prints: the data on standard output, as text for a person or as JSON (one
// document per command; one object a line for watch and temp --watch); counts, progress and
// failures on standard error, so that a script that reads standard output gets the data alone.
// Identities and bytes are written the same way in both.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "outcome.h"

// A JSON value, built up and then written in one line.
class Json {
 public:
  static Json Object() { return Json(Kind::kObject); }
  static Json Array() { return Json(Kind::kArray); }
  static Json String(const std::string& text);
  static Json Number(long long value);
  static Json Bool(bool value);
  // A number with a fraction, written as Decimal() writes it.
  static Json Real(double value);
  static Json Null() { return Json(Kind::kLiteral, "null"); }
  // A value already written as JSON (a number with its decimals, say).
  static Json Raw(std::string literal) { return Json(Kind::kLiteral, std::move(literal)); }

  // Adds a member to an object, or an element to an array (the key is then unused).
  Json& Add(const std::string& key, Json value);
  Json& Push(Json value) { return Add("", std::move(value)); }
  std::string Text() const;

 private:
  enum class Kind { kObject, kArray, kLiteral };
  explicit Json(Kind kind, std::string literal = {}) : kind_(kind), literal_(std::move(literal)) {}

  Kind kind_;
  std::string literal_;
  std::vector<std::pair<std::string, Json>> members_;
};

// "28.0000A1B2C3D4.A1": family code, serial number bytes 6 to 1, CRC.
std::string FormatIdentity(const std::uint8_t* id);
// {"id": "28.0000A1B2C3D4.A1", "family": "28", "rom": "28D4C3B2A10000A1"}: rom is bytes 0 to 7 in
// order, as a block sends them.
Json IdentityJson(const std::uint8_t* id);
// "3C"
std::string Hex(int byte);
// "33 FF FF" (separator " "), or "33FFFF" (separator "").
std::string HexBytes(const std::vector<std::uint8_t>& bytes, const char* separator);
// "21.5", "19.25", "23.8125": at most four decimals, at least one, no trailing zeros.
std::string Decimal(double value);

class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }
  // One result: `human` (lines, each ended by "\n") or the JSON document, on standard output.
  void Print(const std::string& human, const Json& document) const;
  // A count or other word about the data ("5 devices on COM1"): a line on standard error, after
  // the data; nothing with --json, whose document holds it.
  void Summary(const std::string& line) const;
  // A failure: its line on standard error, and with --json also a document on standard output
  // so that a script reading it is not left with nothing (unless the command's own document
  // holds it already).
  void Report(const Failure& failure, const std::string& command, int port) const;
  // {"message": ..., "exit_code": ..., "function": ..., "result": ..., "meaning": ...}
  static Json ErrorJson(const Failure& failure);
  // A line for standard error only.
  static void Note(const std::string& text);
  // Standard output written out; then the first write of it that failed, if one did (and the
  // tool was asked to stop then): kOutputClosed when its reader went away, else
  // "cannot write the output: REASON".
  static Failure WriteFailure();

 private:
  bool json_;
};
