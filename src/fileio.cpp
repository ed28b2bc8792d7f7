#include "fileio.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <atomic>
#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/pool.hpp"

namespace quippa {

namespace net = boost::asio;

namespace {

std::atomic<bool> offload{false};

// Views only open, read and close one file each, so a few threads keep many waits in flight
// without competing with the store's pool.
BlockingPool& filePool() {
  static BlockingPool pool(16);
  return pool;
}

}  // namespace

bool isLocalFileSystem(long fsType) {
  switch (static_cast<unsigned long>(fsType) & 0xffffffffu) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool shouldOffloadFileIo(config::Offload mode, const std::string& pasteDir) {
  if (mode != config::Offload::automatic) return mode == config::Offload::on;
  struct statfs st;
  if (::statfs(pasteDir.c_str(), &st) != 0) return true;
  return !isLocalFileSystem(static_cast<long>(st.f_type));
}

void setOffloadFileIo(bool on) { offload.store(on, std::memory_order_relaxed); }

bool offloadingFileIo() { return offload.load(std::memory_order_relaxed); }

net::awaitable<void> runFileWork(const std::function<void()>& work) {
  if (!offloadingFileIo()) {
    work();
    co_return;
  }
  auto ex = co_await net::this_coro::executor;
  // The page is rendered back on the connection's loop: the pool's few threads only wait on files.
  co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr)>(
      [&work, ex](auto handler) {
        filePool().submit([&work, ex, handler = std::move(handler)]() mutable {
          std::exception_ptr thrown;
          try {
            work();
          } catch (...) {
            thrown = std::current_exception();
          }
          net::post(ex, [handler = std::move(handler), thrown]() mutable { std::move(handler)(thrown); });
        });
      },
      net::use_awaitable);
}

}  // namespace quippa
