// Threads that each run an io_context of their own, for the local proxy's client connections.
//
//   auto threads = ConnectionThreads::create(4);             // or ConnectionThreads::shared()
//   ConnectionThreads::Place place = (*threads)->place();   // the thread's executor and a lease
//   // move an accepted socket onto place.executor, serve it there, drop place.lease when it closes
//
// A connection placed on one of these threads is served there from its first byte to its close:
// its reads, its handler, its upstream transfers (the curl multi of that thread's context) and its
// writes all run on that one thread, so a request never waits for another thread to be woken to go
// on, and nothing of it is handed between threads. A connection goes to the thread that holds the
// fewest open connections (ties taken in turn), so a tool's concurrent connections land on
// different threads while there are threads to spare; connections that share a thread wait for
// each other's work (a long request holds up the others placed there).
//
// Destroying the object stops its contexts and joins its threads: connections still open there are
// dropped (their sockets closed). It must not be destroyed on one of its own threads. The shared
// one is never destroyed, like the engine's shared runtime.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/core/runtime.h"

namespace vevodaz::proxy {

class ConnectionThreads {
 public:
  struct Place {
    boost::asio::any_io_executor executor;
    // Counts the connection on its thread until dropped.
    std::shared_ptr<void> lease;
  };

  // `count` threads (at least one). Fails with the system's text when a thread cannot be started;
  // the threads already started are stopped and joined first.
  static std::expected<std::shared_ptr<ConnectionThreads>, std::string> create(
      unsigned count, const runtime::ThreadStarter& start = runtime::default_thread_starter());
  // The process's own, made on first use with as many threads as the shared runtime has io threads
  // (2 to 4, by the core count). A creation that fails is tried again on the next call.
  static std::expected<std::shared_ptr<ConnectionThreads>, std::string> shared();

  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Where the next connection goes. Safe from any thread.
  Place place();
  std::size_t size() const { return lanes_.size(); }
  // Open connections per thread, in thread order.
  std::vector<int> open_counts() const;

 private:
  struct Lane;
  ConnectionThreads();
  void stop_and_join();

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<unsigned> next_{0};
};

}  // namespace vevodaz::proxy
