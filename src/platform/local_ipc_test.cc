/*
 * Exercises the listener on real sockets in a temporary folder: how a waiting accept ends, how
 * clients queue up unaccepted, and which leftover files a server may replace. leave_stale_socket
 * supplies the dead socket, since a LocalServer unlinks its own file when destroyed.
 */
#include "platform/local_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tamrel::platform {
namespace {

using namespace std::chrono_literals;
using tamrel::testing::TempDir;

Deadline in(std::chrono::milliseconds span) {
  return std::chrono::steady_clock::now() + span;
}

TEST(LocalServerAccept, ACancelEventEndsTheWait) {
  TempDir dir;
  LocalServer server;
  ASSERT_TRUE(server.listen(dir / "s.sock").ok());
  CancelEvent cancel;
  LocalSocket client;
  // An event that is present but not set leaves the deadline in charge.
  EXPECT_EQ(server.accept(in(50ms), client, &cancel).kind, ErrorKind::timed_out);

  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    cancel.set();
  });
  const auto started = std::chrono::steady_clock::now();
  SysError waited = server.accept(in(20s), client, &cancel);
  setter.join();
  EXPECT_EQ(waited.kind, ErrorKind::cancelled);
  EXPECT_EQ(waited.code, kErrorOperationAborted);
  // Half of the accept's 20 s deadline: ending sooner shows that the event, not the time-out,
  // ended the wait, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(client.is_open());
}

// Binds and closes without removing the file, as a killed server leaves it.
void leave_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed, so copying at most one byte less than its size keeps the closing zero.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(LocalServerAccept, ClientsWaitingToBeAcceptedDoNotMakeTheNextConnectFail) {
  TempDir dir;
  LocalServer server;
  ASSERT_TRUE(server.listen(dir / "s").ok());
  // Nobody accepts: a handful of idle clients once filled the queue and the next connect failed.
  std::vector<LocalSocket> clients(24);
  // The vector keeps the clients open, so they stay in the queue together; 24 is well under
  // kLocalListenBacklog.
  for (LocalSocket& client : clients) EXPECT_TRUE(LocalSocket::connect(dir / "s", client).ok());
}

TEST(LocalServerTakeOver, OnlyAStaleSocketOfOurOwnIsTaken) {
  TempDir dir;
  const std::filesystem::path path = dir / "b.sock";
  {
    LocalServer live;
    ASSERT_TRUE(live.listen_or_take_over(path).ok()) << "a free path is simply bound";
    LocalServer second;
    EXPECT_EQ(second.listen_or_take_over(path).kind, ErrorKind::denied);
    EXPECT_TRUE(std::filesystem::exists(path)) << "the live server keeps its file";
    LocalSocket client;
    EXPECT_TRUE(LocalSocket::connect(path, client).ok());
  }
  // The destructor of `live` has unlinked its file; `second` did not bind, so it had nothing to
  // remove.
  EXPECT_FALSE(std::filesystem::exists(path));

  leave_stale_socket(path);
  // This temporary's failed listen leaves its descriptor unset, so its destructor keeps the file
  // for the take-over below.
  EXPECT_EQ(LocalServer().listen(path).code, EADDRINUSE) << "a plain listen refuses the file";
  {
    LocalServer taker;
    ASSERT_TRUE(taker.listen_or_take_over(path).ok());
    LocalSocket client;
    EXPECT_TRUE(LocalSocket::connect(path, client).ok());
  }

  // Files that are not a dead socket of this user stay.
  tamrel::testing::write_file(path, "data");
  EXPECT_EQ(LocalServer().listen_or_take_over(path).kind, ErrorKind::exists);
  EXPECT_EQ(tamrel::testing::read_file(path), "data");
  std::filesystem::remove(path);
  // Giving a file to another user takes root's rights.
  if (::geteuid() == 0) {
    leave_stale_socket(path);
    ASSERT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
    EXPECT_EQ(LocalServer().listen_or_take_over(path).kind, ErrorKind::exists);
    EXPECT_TRUE(std::filesystem::exists(path)) << "another user's socket is not removed";
  }
}

}  // namespace
}  // namespace tamrel::platform
