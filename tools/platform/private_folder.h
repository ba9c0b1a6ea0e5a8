// A new folder under the temporary folder that only this user can use, removed with all in it
// when the object goes (the embedded adapter's system root, the debug log of one run).
#pragma once

#include <string>

class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Makes it, named after `purpose`; false with `error` set when it cannot.
  bool Make(const std::string& purpose, std::string& error);
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
