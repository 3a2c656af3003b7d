// Page text conversion on 5 MB pages: an ordinary article and pages built against a naive
// conversion. Items are input bytes, so items per second reads as bytes per second.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "web/ddg.hpp"
#include "web/text.hpp"

namespace {

// That is 5,242,880 bytes, a floor for the repeated part of a page and not its exact length.
constexpr std::size_t kSize = 5 << 20;

// Appends whole units until kSize is reached, so no unit is cut short, then the tail. "&#1" is 3
// bytes, so it goes in 1,747,627 times for 5,242,881 bytes, and the ";" makes 5,242,882. The
// reserve covers that overshoot, and `unit` must not be empty or the loop would not end.
std::string repeat(std::string_view unit, std::string_view tail = "") {
  std::string s;
  s.reserve(kSize + unit.size() + tail.size());
  while (s.size() < kSize) s += unit;
  s += tail;
  return s;
}

// `kind` must be 0 to 4. The first call builds all five pages, which then stay in memory. In page
// 3 a decoded "&#38;" yields "&", which would form a new reference with the "#38;" after it if the
// output were scanned again.
const std::string& page(int kind) {
  static const std::string pages[] = {
      repeat("<div class=\"post\"><p>Fees fell to <b>0.01&nbsp;USD</b> &amp; blocks stayed small&hellip;</p>"
             "<script>track('x');</script>\n<p>&#8220;Not yet,&#8221; said one.</p></div>\n"),
      repeat("&", "#zz;"),
      repeat("&#1", ";"),
      "&#38;" + repeat("#38;"),
      repeat("<a class='result-link' href=x><b></b>"),
  };
  return pages[kind];
}

void run(benchmark::State& state, int kind) {
  // Taken before the loop, so building the pages is not timed.
  const std::string& html = page(kind);
  for (auto _ : state) benchmark::DoNotOptimize(dozez::web::html_to_text(html));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(html.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size()));
}

}  // namespace

static void BM_HtmlToTextArticle(benchmark::State& state) { run(state, 0); }
static void BM_HtmlToTextAmpersandRun(benchmark::State& state) { run(state, 1); }
static void BM_HtmlToTextUnterminatedReferences(benchmark::State& state) { run(state, 2); }
static void BM_HtmlToTextChainedReferences(benchmark::State& state) { run(state, 3); }
BENCHMARK(BM_HtmlToTextArticle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToTextAmpersandRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToTextUnterminatedReferences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HtmlToTextChainedReferences)->Unit(benchmark::kMillisecond);

static void BM_ParseDdgLiteUnclosedAnchors(benchmark::State& state) {
  const std::string& html = page(4);
  for (auto _ : state) benchmark::DoNotOptimize(dozez::web::parse_ddg_lite(html));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(html.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_ParseDdgLiteUnclosedAnchors)->Unit(benchmark::kMillisecond);
