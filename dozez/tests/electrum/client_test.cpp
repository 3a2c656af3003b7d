/*
 * Drives the Electrum client's connect and request against a scripted server on real sockets,
 * checking the bytes sent, the results and the exact error texts. Scripts are registered per
 * method before the call and list the lines, raw bytes, pauses and closes the server plays back.
 * Connecting already performs the server.version exchange as request 1, so a script for that
 * method acts on the handshake, and the first request made afterwards has id 2. Tests change the
 * fixture's limits before connecting to reach one particular deadline or size limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "electrum/client.hpp"
#include "fakes/fake_electrum.hpp"
#include "fakes/run_for.hpp"
#include "runtime/runtime.hpp"

using namespace dozez::electrum;
using dozez::fakes::FakeElectrum;
using dozez::fakes::run_for;
using nlohmann::json;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

using Step = FakeElectrum::Step;

// Has a method but no id, so it can't be the reply to any request.
json notification() {
  return json::parse(
      R"({"jsonrpc":"2.0","method":"blockchain.headers.subscribe","params":[{"height":800001,"hex":"00"}]})");
}

class ElectrumClientTest : public testing::Test {
 protected:
  // Connects, sends one request and hands back its outcome.
  Result<json> call(const std::string& method, json params = json::array()) {
    // The coroutine reaches its captures through the closure object, which lives until the end of
    // this full expression and so outlasts the wait in run_for.
    return run_for(rt, [&]() -> asio::awaitable<Result<json>> {
      auto client = co_await connect(server.address(), limits);
      if (!client) co_return std::unexpected(client.error());
      // A new connection is made for each call, so this request has id 2; the scripts that answer
      // with a string "2" and the framing size below depend on that.
      co_return co_await request(*client, method, params);
    }());
  }

  // Stops after the handshake, for tests in which connecting itself is expected to fail.
  Result<ElectrumClient> open(const std::string& address) {
    return run_for(rt, [&]() -> asio::awaitable<Result<ElectrumClient>> {
      co_return co_await connect(address, limits);
    }());
  }

  dozez::runtime::Runtime rt{2};
  FakeElectrum server;
  // Short, so that a test waiting for a deadline ends quickly. The longest accepted line keeps its
  // default unless a test sets it.
  ElectrumLimits limits{.connect = 500ms, .line = 300ms, .write = 1s};
};

}  // namespace

TEST_F(ElectrumClientTest, HandshakeBytesThenIdsInOrder) {
  server.answer("blockchain.headers.subscribe", json::parse(R"({"height":800000,"hex":"00"})"));
  server.answer("blockchain.transaction.broadcast", "ab12");
  const auto ids = run_for(rt, [&]() -> asio::awaitable<std::vector<std::uint64_t>> {
    auto client = co_await connect(server.address(), limits);
    // EXPECT and not ASSERT: a failed ASSERT uses a plain return, which a coroutine may not
    // contain.
    EXPECT_TRUE(client.has_value());
    // Already 1 here, because the handshake used up the first id.
    std::vector<std::uint64_t> seen{client->last_id()};
    auto tip = co_await request(*client, "blockchain.headers.subscribe", json::array());
    EXPECT_EQ((*tip)["height"], 800000);
    seen.push_back(client->last_id());
    json raw = json::array();
    raw.push_back("0100");
    auto txid = co_await request(*client, "blockchain.transaction.broadcast", std::move(raw));
    EXPECT_EQ(*txid, "ab12");
    seen.push_back(client->last_id());
    co_return seen;
  }());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3}));
  const auto lines = server.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Compared as text, so key order and spacing count as well; the JSON library writes object keys
  // in sorted order.
  EXPECT_EQ(lines[0],
            R"({"id":1,"jsonrpc":"2.0","method":"server.version","params":["dozez",["1.4","1.5"]]})");
  EXPECT_EQ(lines[1], R"({"id":2,"jsonrpc":"2.0","method":"blockchain.headers.subscribe","params":[]})");
  EXPECT_EQ(lines[2],
            R"({"id":3,"jsonrpc":"2.0","method":"blockchain.transaction.broadcast","params":["0100"]})");
  // The handshake and both requests shared one connection.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(ElectrumClientTest, UnrelatedLinesArePassedOverButCountTowardsEight) {
  // Notifications, other ids, a string id and non-JSON before the reply.
  auto noise = [](int count) {
    // Returns a script that sends count unrelated lines, cycling through four kinds, and then the
    // real reply. With 7 the reply is the eighth line and is still read; with 8 it would be the
    // ninth, and the client has given up by then.
    return [count](const json& request) {
      std::vector<Step> steps;
      for (int i = 0; i < count; ++i) {
        switch (i % 4) {
          case 0: steps.push_back(FakeElectrum::line(notification())); break;
          case 1: steps.push_back(FakeElectrum::line(FakeElectrum::reply({{"id", 99}}, 1))); break;
          // The pending id as a string: the digits agree, but the type doesn't.
          case 2: steps.push_back(FakeElectrum::line(FakeElectrum::reply({{"id", "2"}}, 1))); break;
          default: steps.push_back(FakeElectrum::raw("garbage\n")); break;
        }
      }
      steps.push_back(FakeElectrum::line(FakeElectrum::reply(request, 42)));
      return steps;
    };
  };
  server.script("seven", noise(7));
  server.script("eight", noise(8));
  EXPECT_EQ(call("seven"), Result<json>(42));
  EXPECT_EQ(call("eight"),
            std::unexpected(std::string("The Electrum server never returned a matching response.")));
}

TEST_F(ElectrumClientTest, StringIdsNeverMatch) {
  server.script("x", [](const json&) {
    // Eight such lines use up the whole allowance. With fewer, the client would go on waiting and
    // report a slow server instead.
    return std::vector<Step>(8, FakeElectrum::line(json::parse(R"({"id":"2","result":5})")));
  });
  EXPECT_EQ(call("x").error(), "The Electrum server never returned a matching response.");
}

TEST_F(ElectrumClientTest, LongLinesUpToTheLimitAndNoFurther) {
  limits.max_line = 4096;
  // A reply line of exactly `size` bytes, line feed included.
  auto sized_reply = [](std::size_t size) {
    return [size](const json& request) {
      // Measures the reply with an empty result first, then fills the result until the line has
      // the wanted size. For 4096 bytes that is 4096 - 37 = 4059 letters, each one byte because
      // 'a' needs no escaping. A size below the bare length would wrap around.
      json reply = FakeElectrum::reply(request, "");
      const std::size_t bare = reply.dump().size() + 1;
      reply["result"] = std::string(size - bare, 'a');
      return std::vector<Step>{FakeElectrum::line(reply)};
    };
  };
  server.script("fits", sized_reply(4096));
  // One byte past the limit. The limit counts the line feed and is inclusive, so 4096 still fits.
  server.script("over", sized_reply(4097));
  // The framing around the result of request 2: {"id":2,"jsonrpc":"2.0","result":""} and \n.
  const std::size_t framing = 37;
  auto fits = call("fits");
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(fits->get<std::string>().size(), 4096u - framing);
  EXPECT_EQ(call("over").error(),
            "The Electrum server dropped the connection — a reply line was longer than 4096 bytes.");

  // Far beyond one 8 KiB buffer fill, as a verbose transaction can be.
  limits.max_line = ElectrumLimits{}.max_line;
  server.script("big", sized_reply(300000));
  EXPECT_EQ(call("big")->get<std::string>().size(), 300000u - framing);
}

TEST_F(ElectrumClientTest, RejectionsCarryTheServersMessage) {
  // Rejects the handshake, so the error comes out of connect, with the server's message in it but
  // not the code.
  server.script("server.version", [](const json& request) {
    return std::vector<Step>{FakeElectrum::line(FakeElectrum::error_reply(
        request, json::parse(R"({"code":1,"message":"unsupported protocol version"})")))};
  });
  auto client = open(server.address());
  EXPECT_EQ(client.error(),
            "The Electrum server rejected the request — unsupported protocol version");
}

TEST_F(ElectrumClientTest, ErrorNullWithResultAndABareReply) {
  // A null error counts as no error, and the carriage return before the line feed is tolerated.
  server.script("five", [](const json& request) {
    return std::vector<Step>{
        FakeElectrum::raw("{\"error\":null,\"id\":" + request["id"].dump() + ",\"result\":5}\r\n")};
  });
  // A reply with neither result nor error still answers, with null; the leading blanks do no harm.
  server.script("bare", [](const json& request) {
    return std::vector<Step>{FakeElectrum::raw("  {\"id\":" + request["id"].dump() + "}\n")};
  });
  EXPECT_EQ(call("five"), Result<json>(5));
  EXPECT_EQ(call("bare"), Result<json>(nullptr));
}

TEST_F(ElectrumClientTest, EachLineGetsAFreshLimit) {
  // Together the gaps pass the limit; each alone stays well inside it.
  limits.line = 500ms;
  // Two gaps of 300 ms make 600 ms, past the 500 ms limit, yet the call succeeds because each line
  // received starts the wait afresh, even one that is passed over.
  server.script("steady", [](const json& request) {
    return std::vector<Step>{FakeElectrum::line(notification()), FakeElectrum::pause(300ms),
                             FakeElectrum::line(notification()), FakeElectrum::pause(300ms),
                             FakeElectrum::line(FakeElectrum::reply(request, "ok"))};
  });
  // The single gap of 1000 ms is longer than the limit, so the reply arrives after the client has
  // given up.
  server.script("stalled", [](const json& request) {
    return std::vector<Step>{FakeElectrum::line(notification()), FakeElectrum::pause(1000ms),
                             FakeElectrum::line(FakeElectrum::reply(request, "late"))};
  });
  EXPECT_EQ(call("steady"), Result<json>("ok"));
  EXPECT_EQ(call("stalled").error(), "The Electrum server was slow to answer.");
}

TEST_F(ElectrumClientTest, SilentHandshakeIsSlowNotUnreachable) {
  // The connection is made at once; only the line limit ends the wait for the handshake.
  limits.connect = 100ms;
  limits.line = 400ms;
  // An empty script: the handshake is received but never answered.
  server.script("server.version", [](const json&) { return std::vector<Step>{}; });
  const auto start = std::chrono::steady_clock::now();
  auto client = open(server.address());
  EXPECT_EQ(client.error(), "The Electrum server was slow to answer.");
  // Well past the 100 ms for connecting, which shows that this limit doesn't cover the handshake;
  // 350 leaves some slack below the 400 ms line limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
}

TEST_F(ElectrumClientTest, ConnectDeadline) {
  dozez::fakes::FullListener nobody_answers;
  limits.connect = 200ms;
  const auto start = std::chrono::steady_clock::now();
  auto client = open(nobody_answers.address());
  // A connect that runs out of time has its own wording, different from that for a refused or
  // malformed address.
  EXPECT_EQ(client.error(),
            "The Electrum server at " + nobody_answers.address() + " didn't answer in time.");
  // Generous against the 200 ms limit, but short enough to show that the client's own deadline
  // ended the attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ElectrumClientTest, UnreachableAddresses) {
  // A well-formed address that refuses connections. The others can't be used as host and port: no
  // port, a port above 65535, no host, an unclosed bracket, a port that isn't a number. They share
  // one text, which repeats the address as given.
  const std::string refused = dozez::fakes::refused_address();
  for (const std::string& address :
       {refused, std::string("no-port"), std::string("127.0.0.1:99999"), std::string(":50001"),
        std::string("[::1"), std::string("127.0.0.1:port")}) {
    EXPECT_EQ(open(address).error(), "The Electrum server at " + address + " isn't reachable.");
  }
}

TEST_F(ElectrumClientTest, EarlyClose) {
  // The handshake succeeds and the connection ends where the reply was due, so it is the request
  // that fails.
  server.script("closes", [](const json&) { return std::vector<Step>{FakeElectrum::close()}; });
  EXPECT_EQ(call("closes").error(), "The Electrum server closed the connection early.");

  // A last reply without its line feed still answers.
  server.script("unterminated", [](const json& request) {
    return std::vector<Step>{FakeElectrum::raw("{\"id\":" + request["id"].dump() + ",\"result\":9}"),
                             FakeElectrum::close()};
  });
  EXPECT_EQ(call("unterminated"), Result<json>(9));

  // Now the connection ends before the handshake is answered, so connect reports the same text.
  server.on_connect({FakeElectrum::close()});
  EXPECT_EQ(open(server.address()).error(), "The Electrum server closed the connection early.");
}

TEST_F(ElectrumClientTest, InvalidUtf8IsAReadFailure) {
  server.script("bytes", [](const json& request) {
    // Sent as raw bytes because the JSON library refuses to serialise invalid UTF-8, and 0xFF
    // can't occur in valid text. Unlike a line that merely isn't JSON, such a line ends the
    // request instead of being passed over.
    return std::vector<Step>{
        FakeElectrum::raw("{\"id\":" + request["id"].dump() + ",\"result\":\"\xff\"}\n")};
  });
  EXPECT_EQ(call("bytes").error(),
            "The Electrum server dropped the connection — the reply was not valid UTF-8.");
}

TEST_F(ElectrumClientTest, APeerThatStopsReadingCannotHoldAWrite) {
  limits.write = 300ms;
  server.script("server.version", [](const json& request) {
    // Answer the handshake, then read nothing more for a while.
    return std::vector<Step>{FakeElectrum::line(FakeElectrum::reply(request, json::array())),
                             FakeElectrum::pause(10s)};
  });
  json huge = json::array();
  huge.push_back(std::string(8 * 1024 * 1024, 'f'));  // far more than the socket buffers hold
  const auto start = std::chrono::steady_clock::now();
  // The handshake was answered, so this is the request's write running into its 300 ms limit; a
  // failed write is worded differently from a failed read.
  EXPECT_EQ(call("blockchain.transaction.broadcast", std::move(huge)).error(),
            "I couldn't reach the Electrum server — the write did not finish in time.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not the peer's 10 s
}
