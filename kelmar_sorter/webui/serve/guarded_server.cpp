#include "kelmar_sorter/webui/serve/guarded_server.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "kelmar_sorter/support/socket_io.hpp"

namespace kelmar_sorter {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiting read looks again whether others wait for a thread.
inline constexpr milliseconds SLICE{50};
// A connection taken from the queue while crowded gets this long to show its first byte.
inline constexpr milliseconds CROWDED_GRACE{20};

// The library's pool, counting the connections that wait in it.
class CountingPool final : public httplib::ThreadPool {
 public:
  CountingPool(std::size_t threads, std::atomic<int>& waiting) : ThreadPool(threads), waiting_(waiting) {}
  void enqueue(std::function<void()> fn) override {
    waiting_.fetch_add(1);
    ThreadPool::enqueue(std::move(fn));
  }

 private:
  std::atomic<int>& waiting_;
};

class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, const ConnectionLimits& limits, std::function<bool()> crowded)
      : socket_(sock), limits_(limits), crowded_(std::move(crowded)) {}

  // Waits for the first byte of the next request; false: let the connection go.
  bool next_request(bool first) {
    if (begin_ == end_) {
      const auto wait = crowded() ? CROWDED_GRACE : (first ? limits_.header_time : limits_.idle_time);
      if (!fill(Clock::now() + wait, /*yield_when_crowded=*/true)) return false;
    }
    phase_ = Phase::headers;
    phase_start_ = Clock::now();
    deadline_ = phase_start_ + limits_.header_time;
    header_bytes_ = 0;
    close_ = false;
    return true;
  }

  void start_body() {
    phase_ = Phase::body;
    deadline_ = Clock::now() + limits_.body_time;
  }

  void mark_close() { close_ = true; }
  bool must_close() const { return close_; }
  bool crowded() const { return crowded_(); }

  bool is_readable() const override {
    if (begin_ != end_) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - Clock::now());
    return left.count() > 0 && wait_socket_readable(handle(), left) == SocketWait::ready;
  }

  bool is_writable() const override { return wait_socket_writable(handle(), limits_.write_time) == SocketWait::ready; }

  ssize_t read(char* ptr, std::size_t size) override {
    if (begin_ == end_ && !fill(deadline_, false)) return -1;
    const std::size_t count = std::min(size, end_ - begin_);
    if (phase_ == Phase::headers) {
      header_bytes_ += count;
      if (header_bytes_ > limits_.header_bytes) return -1;
    }
    std::memcpy(ptr, buffer_ + begin_, count);
    begin_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(socket_send(handle(), ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_address(handle(), true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_address(handle(), false, ip, port); }
  socket_t socket() const override { return socket_; }

 private:
  enum class Phase { headers, body };

  SocketHandle handle() const { return static_cast<SocketHandle>(socket_); }

  // Receives into the empty buffer before `deadline`. Headers that are still coming in after
  // the crowded allowance, and (with `yield_when_crowded`) a connection with nothing to say,
  // give way to the connections waiting for a thread.
  bool fill(Clock::time_point deadline, bool yield_when_crowded) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (crowded() && !yield_when_crowded && phase_ == Phase::headers &&
          now - phase_start_ >= limits_.crowded_header_time)
        return false;
      const auto slice = std::min(SLICE, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
      const SocketWait wait = wait_socket_readable(handle(), slice);
      if (wait == SocketWait::failed) return false;
      if (wait == SocketWait::ready) break;
      if (yield_when_crowded && crowded()) return false;
    }
    const long long received = socket_receive(handle(), buffer_, sizeof(buffer_));
    if (received <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(received);
    return true;
  }

  socket_t socket_;
  const ConnectionLimits& limits_;
  std::function<bool()> crowded_;
  char buffer_[4096];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Phase phase_ = Phase::headers;
  Clock::time_point phase_start_{};
  Clock::time_point deadline_{};
  std::size_t header_bytes_ = 0;
  bool close_ = false;
};

thread_local ConnectionStream* current_stream = nullptr;

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  load_.threads = static_cast<int>(limits_.threads);
  new_task_queue = [this] { return new CountingPool(limits_.threads, load_.waiting); };
}

void GuardedServer::close_after_answer() {
  if (current_stream) current_stream->mark_close();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  load_.busy.fetch_add(1);
  load_.waiting.fetch_sub(1);
  ConnectionStream stream(sock, limits_, [this] { return load_.crowded(); });
  current_stream = &stream;
  for (std::size_t served = 0; served < limits_.requests_per_connection && is_running(); ++served) {
    if (!stream.next_request(served == 0)) break;
    // The last request a connection may make, or one made while others wait, closes it.
    const bool last = served + 1 == limits_.requests_per_connection || stream.crowded();
    bool peer_closes = false;
    const bool answered =
        process_request(stream, last, peer_closes, [&stream](httplib::Request&) { stream.start_body(); });
    if (!answered || peer_closes || last || stream.must_close()) break;
  }
  current_stream = nullptr;
  close_socket(static_cast<SocketHandle>(sock));
  load_.busy.fetch_sub(1);
  return true;
}

}  // namespace kelmar_sorter
