// The demo world's coordinator: a loopback HTTP service in the demo process that answers the two
// snapshot reads of the real coordinator from the world's table file (read anew on every request,
// so writes made through the world's `dws` show at once) and serves the table's style images
// behind signed links that stop working when they expire, as the real table's links do.
//
//   GET /api/worker/data/snapshot                 every row
//   GET /api/worker/data/unfinished-style?...      rows with a style number and empty path columns
//   GET /files/{name}?Expires={unix time}&Signature={hex}   a style image (403 once expired)
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kelmar_sorter {

inline constexpr int DEMO_LINK_LIFETIME_SECONDS = 15 * 60;

class DemoCoordinator {
 public:
  // Listens on 127.0.0.1 at a free port until destroyed; `token` is what requests must carry in
  // X-Razuz-Queue-Token.
  DemoCoordinator(std::filesystem::path world, std::string token,
                  int link_lifetime_seconds = DEMO_LINK_LIFETIME_SECONDS);
  ~DemoCoordinator();
  DemoCoordinator(const DemoCoordinator&) = delete;
  DemoCoordinator& operator=(const DemoCoordinator&) = delete;

  std::string base_url() const;
  // The signed link of one file of the world's table files, valid until `expires` (unix time).
  std::string signed_link(const std::string& file_name, long long expires) const;
  // Writes the world's queue.env so that the program's coordinator reader finds this service.
  void write_queue_env() const;

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace kelmar_sorter
