// The bridge behind a loopback HTTP server, the transport of serve mode and of the Windows
// window: it listens on 127.0.0.1 only, answers operation calls that carry the token and the
// page's static files, and accepts only its own Host names.
//
//   POST /api/{operation}   header X-Kelmar-Token, body a JSON array of arguments (may be empty)
//   GET  /...               the page's static files (no token needed)
//
// Bind first (the port may be needed to build the bridge), then start; stop before the bridge
// goes. Owned by one thread; the server answers on threads of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kelmar_sorter {

class KelmarSorterBridge;

class BridgeServer {
 public:
  explicit BridgeServer(std::string token);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Listens on 127.0.0.1:`port` (0: a free port); the port, or -1 when it cannot.
  int bind(int port);
  // Answers from now on: operations go to `bridge`, other requests to the files in `pages`.
  // Returns once the server runs (a stop before that would be lost).
  void start(KelmarSorterBridge& bridge, std::filesystem::path pages);
  void stop();
  // The page's address with the token: http://127.0.0.1:{port}/?token={token}
  std::string address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmar_sorter
