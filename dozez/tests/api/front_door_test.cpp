// The API's front door under strain: a fatal failure inside a request, and heavy bodies that must
// not stall the rest of the house or keep its memory.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "api_fixture.hpp"
#include "support/busy_machine.hpp"
#include "support/lock_access.hpp"
#include "support/poison.hpp"

namespace dozez::api::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class FrontDoor : public ApiTest {};

// A poisoned lock is fatal to the request that takes it: no answer, the connection closed, one
// line on standard error that begins with the lock's name; the daemon goes on serving.
TEST_F(FrontDoor, PoisonedWorldsLockEndsTheRequestWithOneLineAndServingGoesOn) {
  testing::poison(testing::LockAccess::worlds(*state_));
  Client c = connect();
  ::testing::internal::CaptureStderr();
  c.send(c.build("GET", "/v1/vesks"));
  std::string rest;
  EXPECT_TRUE(c.closed_by_server(&rest));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(err.starts_with("worlds lock ")) << err;
  EXPECT_TRUE(err.ends_with(" (GET /v1/vesks)\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // Routes that do not take the lock are served as before.
  const Reply refused = post_json("/v1/vault/unlock", R"({"passphrase":5})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(get("/no/such/file").status, 404);
}

// A body of about `bytes` that is read to its end before it is refused: an array of small objects
// under a key no record has, and no passphrase.
std::string heavy_body(std::size_t bytes) {
  std::string body = R"({"junk":[)";
  for (int i = 0; body.size() < bytes; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":)" + std::to_string(i) + R"(,"name":"item","ok":true})";
  }
  return body + "]}";
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Within 100 ms on an idle machine, as many times that as a busy machine makes a thread slower:
// the factor is measured before the burst, which would count as load itself.
TEST_F(FrontDoor, RequestsAreAnsweredWithin100msWhileEightTenMegabyteBodiesAreRefused) {
  const std::string body = heavy_body(10 * 1000 * 1000);
  const std::string request = "POST /v1/vault/unlock HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
  testing::Slowdown slowdown;
  // One round first, so that what the process keeps for good (threads, pools) is in the baseline.
  {
    Client c = connect();
    c.send(request);
    c.send(body);
    EXPECT_EQ(c.read().status, 422);
  }
  std::this_thread::sleep_for(200ms);
  slowdown.stop();
  const std::size_t before = resident_bytes();

  std::atomic<int> refused{0};
  std::vector<std::thread> heavy;
  for (int i = 0; i < 8; ++i)
    heavy.emplace_back([&] {
      Client c = connect();
      c.send(request);
      c.send(body);
      const Reply r = c.read();
      EXPECT_EQ(r.status, 422);
      EXPECT_NE(r.body.find("missing field `passphrase`"), std::string::npos) << r.body;
      ++refused;
    });
  std::chrono::milliseconds slowest{0};
  int answered_meanwhile = 0;
  Client light = connect();
  while (refused.load() < 8) {
    const auto t0 = SteadyClock::now();
    const Reply r = light.request("GET", "/v1/vault");
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0));
    EXPECT_EQ(r.status, 200);
    if (refused.load() < 8) ++answered_meanwhile;
    std::this_thread::sleep_for(2ms);
  }
  for (auto& t : heavy) t.join();
  EXPECT_GT(answered_meanwhile, 0);
  EXPECT_LT(slowest, slowdown.scaled(100ms)) << "this machine runs a thread " << slowdown.factor() << " times slower";

  // Once the burst has passed, the memory it took goes back.
  std::size_t after = resident_bytes();
  for (int i = 0; i < 100 && after > before + 24 * 1024 * 1024; ++i) {
    std::this_thread::sleep_for(20ms);
    after = resident_bytes();
  }
  EXPECT_LT(after, before + 24 * 1024 * 1024) << "before " << before / 1024 << " KiB, after " << after / 1024 << " KiB";
}

}  // namespace
}  // namespace dozez::api::test
