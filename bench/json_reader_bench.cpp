// Reading a 10 MB body that holds an array of small objects: the request-body reader (which must
// read all of it: the array sits under a key the record does not have), the strict tree reader
// of the daemon's files, and, as the reference, nlohmann's own SAX parse of the same bytes with
// a handler that does nothing. Bytes per second compare as ratios.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "api/requests.hpp"
#include "json/read.hpp"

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

static void BM_StrictTreeReader(benchmark::State& state) {
  const std::string& body = sample().body;
  for (auto _ : state) {
    auto tree = dozez::json::parse_strict(body);
    if (!tree) state.SkipWithError(tree.error().message.c_str());
    benchmark::DoNotOptimize(tree);
  }
  report(state);
}
BENCHMARK(BM_StrictTreeReader)->Unit(benchmark::kMillisecond);
