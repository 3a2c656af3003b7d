// Reading a 10 MB body that holds an array of small objects: the strict record reader as request
// bodies use it (which must read all of it: the array sits under a key the record does not
// have), the same reader filling a record of every object as the daemon's files use it, and, as
// the reference, nlohmann's own SAX parse of the same bytes with a handler that does nothing.
// Bytes per second compare as ratios; BM_ReadersVsSax times each reader against SAX in
// alternating pairs and reports the medians of the per-round ratios (reader speed / SAX speed)
// with their ranges.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "api/requests.hpp"
#include "json/record.hpp"
#include "support/pairs.hpp"

namespace {

constexpr std::size_t kBodyBytes = 10 * 1000 * 1000;

struct Sample {
  std::string body;
  std::size_t objects = 0;
};

// {"model":"m","items":[{"id":0,"name":"item-0","ok":true,"score":0.5}, ...]}
const Sample& sample() {
  static const Sample s = [] {
    Sample out;
    out.body = R"({"model":"m","items":[)";
    while (out.body.size() < kBodyBytes) {
      if (out.objects > 0) out.body += ',';
      const std::string n = std::to_string(out.objects);
      out.body += R"({"id":)" + n + R"(,"name":"item-)" + n + R"(","ok":true,"score":)" + n + ".5}";
      ++out.objects;
    }
    out.body += "]}";
    return out;
  }();
  return s;
}

struct Item {
  std::uint64_t id = 0;
  std::string name;
  bool ok = false;
  double score = 0;
  static constexpr std::string_view kName = "Item";
  void fields(auto& f) {
    f.required("id", id);
    f.required("name", name);
    f.required("ok", ok);
    f.required("score", score);
  }
};

struct Listing {
  std::string model;
  std::vector<Item> items;
  static constexpr std::string_view kName = "Listing";
  void fields(auto& f) {
    f.required("model", model);
    f.required("items", items);
  }
};

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample().body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * sample().objects));
}

}  // namespace

static void BM_NlohmannSaxReference(benchmark::State& state) {
  const std::string& body = sample().body;
  for (auto _ : state) {
    // nlohmann's own handler that accepts every event and keeps nothing.
    nlohmann::detail::json_sax_acceptor<nlohmann::json> sax;
    const bool ok = nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &sax);
    if (!ok) state.SkipWithError("the sample is no JSON");
  }
  report(state);
}
BENCHMARK(BM_NlohmannSaxReference)->Unit(benchmark::kMillisecond);

static void BM_RequestBodyReader(benchmark::State& state) {
  const std::string& body = sample().body;
  for (auto _ : state) {
    auto record = dozez::api::read_body<dozez::api::PullReq>(body);
    if (!record) state.SkipWithError(record.error().message.c_str());
    benchmark::DoNotOptimize(record);
  }
  report(state);
}
BENCHMARK(BM_RequestBodyReader)->Unit(benchmark::kMillisecond);

static void BM_StrictRecordReader(benchmark::State& state) {
  const std::string& body = sample().body;
  for (auto _ : state) {
    auto listing = dozez::json::read<Listing>(body);
    if (!listing) state.SkipWithError(listing.error().message.c_str());
    benchmark::DoNotOptimize(listing);
  }
  report(state);
}
BENCHMARK(BM_StrictRecordReader)->Unit(benchmark::kMillisecond);

// Each round times a reader and a SAX pass back to back, in turns (bench_support::Pairs: the
// reader first in even rounds, SAX first in odd ones), and compares their speeds: the medians of
// the per-round ratios (reader speed / SAX speed) and their ranges.
static void BM_ReadersVsSax(benchmark::State& state) {
  const std::string& body = sample().body;
  const double megabytes = static_cast<double>(body.size()) / 1e6;
  const auto speed = [megabytes](auto&& work) { return megabytes / (bench_support::millis_of(work) / 1e3); };
  const auto sax = [&] {
    return speed([&] {
      nlohmann::detail::json_sax_acceptor<nlohmann::json> acceptor;
      benchmark::DoNotOptimize(nlohmann::json::sax_parse(body.data(), body.data() + body.size(), &acceptor));
    });
  };
  bench_support::Pairs request, strict;
  for (auto _ : state) {
    request.take([&] { return speed([&] { benchmark::DoNotOptimize(dozez::api::read_body<dozez::api::PullReq>(body)); }); },
                 sax);
    strict.take([&] { return speed([&] { benchmark::DoNotOptimize(dozez::json::read<Listing>(body)); }); }, sax);
  }
  report(state);
  request.report(state, "request_body_MBps", "request_body_per_sax");
  strict.report(state, "strict_record_MBps", "strict_record_per_sax");
}
BENCHMARK(BM_ReadersVsSax)->Unit(benchmark::kMillisecond)->Iterations(20);
