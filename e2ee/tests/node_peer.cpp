/*
 * Starts a Node script as a child process and exchanges text lines with it over two pipes. The
 * constructor wraps the parent's pipe ends in stdio streams; call() writes a command, flushes it
 * and blocks until a whole answer line has arrived. Answers are matched to commands by order
 * alone, so calls on one peer must not overlap. The destructor closes the child's input before
 * waiting for it, since the script runs until its input ends.
 */
#include "node_peer.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvane::e2ee::test {

NodePeer::NodePeer(const std::string& interop_dir, const std::string& script) {
  const std::string path = interop_dir + "/" + script;
  if (!std::filesystem::exists(path)) throw std::runtime_error("missing " + path);
  if (!std::filesystem::exists(interop_dir + "/node_modules/ts-mls"))
    throw std::runtime_error("ts-mls is not installed: run `npm ci` in " + interop_dir + " (make test does)");
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The child drops all four original descriptors after the dup2 steps. If it kept in[1], it would
  // hold its own input open and never see the end.
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string node = "node";
  std::vector<char*> argv{node.data(), const_cast<char*>(path.c_str()), nullptr};
  const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; while it held out[1], reading could not report that the
  // child had ended.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  to_ = fdopen(in[1], "w");
  from_ = fdopen(out[0], "r");
}

NodePeer::~NodePeer() {
  if (to_ != nullptr) std::fclose(to_);  // end of input ends the script
  if (from_ != nullptr) std::fclose(from_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::vector<std::string> NodePeer::call(const std::string& line) {
  if (std::fputs((line + "\n").c_str(), to_) < 0 || std::fflush(to_) != 0)
    throw std::runtime_error("peer stopped reading");
  std::string answer;
  // An int keeps EOF distinct from the byte 0xFF.
  for (int c = std::fgetc(from_); c != '\n'; c = std::fgetc(from_)) {
    if (c == EOF) throw std::runtime_error("peer ended before answering: " + line.substr(0, 40));
    answer.push_back(static_cast<char>(c));
  }
  std::istringstream words(answer);
  std::string status;
  words >> status;
  if (status != "ok") throw std::runtime_error("peer refused `" + line.substr(0, 40) + "`: " + answer);
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

}  // namespace korvane::e2ee::test
