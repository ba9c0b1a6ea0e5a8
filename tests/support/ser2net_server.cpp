/*
 * Runs the real ser2net as a child process and finds out which port it serves on. Start writes the
 * configuration, spawns the program and polls until a listening socket of that process shows in
 * the kernel's TCP tables, which ListeningPort matches against the socket inodes that SocketsOf
 * reads from /proc. Kill ends and reaps the child, and Restart brings it back on the same port. A
 * pid_ of -1 means there is no child to signal or wait for.
 */
#include "ser2net_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

extern char** environ;

namespace testing_support {

namespace {

// The inodes of the sockets the process holds.
std::set<std::string> SocketsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code ignored;
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    // The link reads like "socket:[12345]", 14 characters: dropping the 8 in front and the closing
    // bracket leaves 14 - 9 = 5, the inode "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The port of a listening TCP socket of the process, or 0.
int ListeningPort(pid_t pid) {
  const std::set<std::string> sockets = SocketsOf(pid);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth column; most of those before it are read just to reach it.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || sockets.count(inode) == 0) continue;  // 0A: listening
      // The port follows the colon in hexadecimal: 1F90 gives 8080.
      return static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

}  // namespace

std::string Ser2netServer::Program() {
  for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

Ser2netServer::Ser2netServer(const TempRoot& root, const std::string& device)
    : root_(root), device_(device) {
  Start(0);
}

Ser2netServer::~Ser2netServer() { Kill(); }

// Port 0 lets the system choose. With any other, only a listener on that very port counts as
// started.
void Ser2netServer::Start(int port) {
  // The configuration docs/remote-adapters.md shows: telnet with the COM port option, no pause
  // for more characters before the device's bytes go out.
  const std::string config =
      "connection: &adapter\n"
      "    accepter: telnet(rfc2217),tcp,127.0.0.1," +
      std::to_string(port) +
      "\n"
      "    connector: serialdev," +
      device_ +
      ",9600n81,local\n"
      "    options:\n"
      "      kickolduser: true\n"
      "      chardelay: false\n";
  root_.WriteFile("ser2net.yaml", config);
  const std::string program = Program();
  const std::string configPath = root_.File("ser2net.yaml");
  const std::string pidPath = root_.File("ser2net.pid");
  // Appending keeps the output of earlier runs across a Restart, so Log returns it all.
  const int log =
      ::open(root_.File("ser2net.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  // -n: stays in the foreground, as this process's child; -u: no lock files in /var/lock.
  std::vector<std::string> arguments = {program, "-n", "-u", "-c", configPath, "-P", pidPath};
  // These pointers lead into the strings of `arguments`, which must stay unchanged until
  // posix_spawn has returned.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(log);
  if (spawned != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program;
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    port_ = ListeningPort(pid_);
    if (port_ > 0 && (port == 0 || port_ == port)) return;
    int status = 0;
    // A child that has already exited is reaped here, after which its pid may be given to another
    // process; clearing pid_ keeps Kill from signalling that one.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    ::usleep(2000);
  }
  port_ = 0;
  ADD_FAILURE() << "ser2net did not come up listening:\n" << Log();
  Kill();
}

void Ser2netServer::Kill() {
  // Also guards the call below: kill with -1 would signal every process this user may signal, and
  // with 0 the whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Kill leaves port_ as it was, so the new configuration asks for the same port and entries written
// by NameAsComPort still lead to the server.
void Ser2netServer::Restart() {
  const int port = port_;
  Kill();
  Start(port);
}

// Writes the port_ of this moment, so the server must be running when it is called.
void Ser2netServer::NameAsComPort(int n) const {
  const std::string entry = "devices/com" + std::to_string(n);
  root_.WriteFile(entry, "rfc2217://127.0.0.1:" + std::to_string(port_) + "\n");
  ::chmod(root_.File(entry).c_str(), 0600);
}

std::string Ser2netServer::Log() const { return root_.ReadFile("ser2net.log"); }

}  // namespace testing_support
