#include "engine/core/blocking.h"

namespace vevodaz {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: work may still be queued while static destructors run at exit.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace vevodaz
