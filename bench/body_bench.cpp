// A 10 MB JSON body posted over loopback to a route that reads it into its request record, end
// to end; the same bytes carried over a bare loopback connection (to subtract the transfer); and,
// as the reference, nlohmann's SAX parse of the same bytes with a handler that keeps nothing.
// Net body speed = bytes / (end-to-end time - transfer time), compared with the reference.
// BM_JsonBodyVsSax times the body against SAX in alternating pairs and reports the median of the
// rounds' own ratios (net body speed / SAX speed) as per_sax, with their range.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "api/body.hpp"
#include "api/requests.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "support/json_bodies.hpp"
#include "support/pairs.hpp"

namespace asio = boost::asio;
using namespace dozez;

namespace {

struct BodyServer {
  BodyServer() : server(rt.context(), router()) {
    port = server.listen("127.0.0.1", 0).value();
    server.start();
  }
  ~BodyServer() { server.stop(); }

  static std::shared_ptr<http::Router> router() {
    auto r = std::make_shared<http::Router>();
    r->post("/v1/pull", api::with_body<api::PullReq>([](http::Request&, api::PullReq req) -> asio::awaitable<http::Response> {
      co_return http::Response::text(200, req.model);
    }), {.body = http::BodyInput::json});
    r->post("/v1/raw", http::sync_handler([](http::Request& req) {
      return http::Response::text(200, std::to_string(req.body.size()));
    }), {.body = http::BodyInput::raw});
    r->limit_bodies(http::kDefaultBodyLimit);
    return r;
  }

  runtime::Runtime rt;
  http::Server server;
  std::uint16_t port = 0;
};

BodyServer& body_server() {
  static BodyServer s;
  return s;
}

// Takes `size` bytes per round from one connection and answers each round with one byte.
struct BareSink {
  explicit BareSink(std::size_t size) : acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor.local_endpoint().port();
    thread = std::thread([this, size] {
      asio::ip::tcp::socket s = acceptor.accept();
      std::string sink(size, '\0');
      boost::system::error_code ec;
      for (;;) {
        asio::read(s, asio::buffer(sink), ec);
        if (ec) return;
        asio::write(s, asio::buffer("k", 1), ec);
        if (ec) return;
      }
    });
  }
  ~BareSink() { thread.join(); }
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
};

bool sax_pass(const std::string& body) {
  nlohmann::detail::json_sax_acceptor<nlohmann::json> sax;
  return nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &sax);
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_support::json_body().size()));
}

}  // namespace

static void BM_NlohmannSaxReference(benchmark::State& state) {
  const std::string& body = bench_support::json_body();
  for (auto _ : state) {
    if (!sax_pass(body)) state.SkipWithError("no JSON");
  }
  report(state);
}
BENCHMARK(BM_NlohmannSaxReference)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_LoopbackTransfer(benchmark::State& state) {
  const std::string& body = bench_support::json_body();
  BareSink sink(body.size());
  {
    asio::io_context ioc;
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), sink.port});
    char ack;
    for (auto _ : state) {
      asio::write(s, asio::buffer(body));
      asio::read(s, asio::buffer(&ack, 1));
    }
  }
  report(state);
}
BENCHMARK(BM_LoopbackTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_JsonBodyEndToEnd(benchmark::State& state) {
  const std::string& body = bench_support::json_body();
  bench_support::BodyPoster poster(body_server().port, "/v1/pull");
  for (auto _ : state) {
    if (poster.post(body) != 200) state.SkipWithError("the body was refused");
  }
  report(state);
}
BENCHMARK(BM_JsonBodyEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// The body read alone, with no record read after it.
static void BM_RawBodyEndToEnd(benchmark::State& state) {
  const std::string& body = bench_support::json_body();
  bench_support::BodyPoster poster(body_server().port, "/v1/raw");
  for (auto _ : state) {
    if (poster.post(body) != 200) state.SkipWithError("the body was refused");
  }
  report(state);
}
BENCHMARK(BM_RawBodyEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// In alternating pairs (bench_support::Pairs): the body end to end with the bare transfer of the
// same bytes just before it, against a SAX pass; the daemon's side first in even rounds, SAX first
// in odd ones. Compared as speeds: the net body time (end to end less the transfer) against the
// SAX time.
static void BM_JsonBodyVsSax(benchmark::State& state) {
  const std::string& body = bench_support::json_body();
  BareSink sink(body.size());
  asio::io_context ioc;
  asio::ip::tcp::socket bare(ioc);
  bare.connect({asio::ip::make_address("127.0.0.1"), sink.port});
  bench_support::BodyPoster poster(body_server().port, "/v1/pull");
  const double megabytes = static_cast<double>(body.size()) / 1e6;
  bench_support::Pairs pairs;
  std::vector<double> transfer_ms, net_ms, sax_ms;
  for (auto _ : state) {
    pairs.take(
        [&] {
          const double transfer = bench_support::millis_of([&] {
            char ack;
            asio::write(bare, asio::buffer(body));
            asio::read(bare, asio::buffer(&ack, 1));
          });
          const double whole = bench_support::millis_of([&] {
            if (poster.post(body) != 200) state.SkipWithError("the body was refused");
          });
          transfer_ms.push_back(transfer);
          net_ms.push_back(whole - transfer);
          return megabytes / ((whole - transfer) / 1e3);
        },
        [&] {
          const double sax = bench_support::millis_of([&] { benchmark::DoNotOptimize(sax_pass(body)); });
          sax_ms.push_back(sax);
          return megabytes / (sax / 1e3);
        });
  }
  bare.close();
  report(state);
  pairs.report(state, "net_body_MBps", "per_sax");
  state.counters["sax_ms"] = bench_support::median(sax_ms);
  state.counters["net_body_ms"] = bench_support::median(net_ms);
  state.counters["transfer_ms"] = bench_support::median(transfer_ms);
}
BENCHMARK(BM_JsonBodyVsSax)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
