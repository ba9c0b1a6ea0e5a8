/*
 * Copies the bytes added to a file since the last look onto standard error, opening the file
 * afresh each time. The constructor registers the object in a file-wide pointer, through which the
 * static ShowNew reaches it, and the destructor takes it out again. The offset carries the reading
 * position from one call to the next.
 */
#include "log_follower.h"

#include <cstdio>
#include <fstream>

namespace {

LogFollower* active = nullptr;

}  // namespace

LogFollower::LogFollower(std::string path, std::uintmax_t from)
    : path_(std::move(path)), offset_(from) {
  active = this;
}

LogFollower::~LogFollower() {
  // A newer follower may have taken the place of this one, and its registration must stay.
  if (active == this) active = nullptr;
}

void LogFollower::ShowNew() {
  if (active != nullptr) active->CopyNew();
}

void LogFollower::CopyNew() {
  std::ifstream file(path_, std::ios::binary);
  if (!file) return;
  file.seekg(static_cast<std::streamoff>(offset_));
  char buffer[4096];
  bool copied = false;
  // The last, short block makes read fail but still leaves its bytes in the buffer, hence the test
  // of gcount.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    const auto got = static_cast<std::size_t>(file.gcount());
    // The library writes its lines in text mode; the carriage returns of Windows are dropped.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < got; ++i) {
      if (buffer[i] != '\r') buffer[kept++] = buffer[i];
    }
    std::fwrite(buffer, 1, kept, stderr);
    // The offset is a position in the file, so it counts the dropped carriage returns too: 10
    // bytes with one of them write 9 and advance by 10.
    offset_ += got;
    copied = true;
  }
  if (copied) std::fflush(stderr);
}
