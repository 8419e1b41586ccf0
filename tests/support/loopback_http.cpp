/*
 * Answers HTTP requests on a loopback address with whatever the given handler returns, and keeps a
 * record of each request. One thread accepts connections and starts a worker for each, which reads
 * one request, stores it, asks the handler, sends the reply and closes. The mutex guards the
 * request and worker lists; stopping is an atomic flag that the accept loop and delayed replies
 * look at.
 */
#include "support/loopback_http.hpp"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "kelmar_sorter/support/socket_io.hpp"

namespace kelmar_test {

using kelmar_sorter::SocketHandle;

LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::string address)
    : handler_(std::move(handler)), address_(std::move(address)) {
  // Also fills in port_. The accept thread starts last, since it uses the listener at once.
  listener_ = kelmar_sorter::listen_on_free_port(address_, port_);
  if (listener_ < 0) throw std::runtime_error("loopback server cannot listen on " + address_);
  acceptor_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The order matters: once the accept thread has ended, nobody waits on the listener any more and
  // no worker can be added, so closing and collecting can follow.
  stopping_ = true;
  acceptor_.join();
  kelmar_sorter::close_socket(listener_);
  std::vector<std::thread> workers;
  {
    // The workers are joined outside the lock, because a worker needs the same mutex to store its
    // request and would otherwise never finish.
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string LoopbackHttpServer::base_url() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

std::vector<HttpExchange> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void LoopbackHttpServer::serve() {
  while (!stopping_) {
    // Looks again every 100 ms, so that the destructor's stop is seen.
    if (kelmar_sorter::wait_socket_readable(listener_, std::chrono::milliseconds(100)) !=
        kelmar_sorter::SocketWait::ready)
      continue;
    const SocketHandle client = kelmar_sorter::accept_connection(listener_);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, client] { handle(client); });
  }
}

void LoopbackHttpServer::handle(SocketHandle client) {
  std::string data;
  char buf[8192];
  std::size_t header_end = std::string::npos;
  // The head may arrive in pieces. The search covers all data so far, so a blank line split
  // between two reads is found. A client that closes earlier leaves no record.
  while (header_end == std::string::npos) {
    const long long n = kelmar_sorter::socket_receive(client, buf, sizeof buf);
    if (n <= 0) {
      kelmar_sorter::close_socket(client);
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
    header_end = data.find("\r\n\r\n");
  }
  HttpExchange exchange;
  std::istringstream head(data.substr(0, header_end));
  std::string line;
  std::getline(head, line);
  std::istringstream request_line(line);
  request_line >> exchange.method >> exchange.target;
  std::size_t content_length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header keeps its last value.
    exchange.headers[name] = value;
    if (name == "content-length") content_length = std::stoul(value);
  }
  // Body bytes may have come along with the head; only what is still lacking is read below.
  exchange.body = data.substr(header_end + 4);
  while (exchange.body.size() < content_length) {
    const long long n = kelmar_sorter::socket_receive(client, buf, sizeof buf);
    if (n <= 0) break;
    exchange.body.append(buf, static_cast<std::size_t>(n));
  }
  {
    // Stored before the handler runs, so a client that has its answer is already counted.
    std::lock_guard lock(mutex_);
    requests_.push_back(exchange);
  }
  const HttpReply reply = handler_(exchange);
  for (int waited = 0; waited < reply.delay_ms && !stopping_; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reply.close_without_reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) +
                      "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + reply.body;
    std::size_t sent = 0;
    // One send may take only part of the data.
    while (sent < out.size()) {
      const long long n = kelmar_sorter::socket_send(client, out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  kelmar_sorter::close_socket(client);
}

}  // namespace kelmar_test
