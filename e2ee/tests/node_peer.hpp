#pragma once

// A child process running a Node script of e2ee/tests/interop/ that answers one line per command
// line (the protocol is described in peer.mjs). Used by the interop tests and the benchmarks.

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace korvane::e2ee::test {

class NodePeer {
 public:
  // Starts `node <interop dir>/<script>`; throws when the script or its node_modules are missing
  // (`make test` runs `npm ci` there) or node cannot start.
  NodePeer(const std::string& interop_dir, const std::string& script);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // Sends one command line and returns the answer's words after "ok"; throws with the peer's
  // text on "err" or when the peer ended.
  std::vector<std::string> call(const std::string& line);

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

}  // namespace korvane::e2ee::test
