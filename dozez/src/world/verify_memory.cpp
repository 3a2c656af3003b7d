#include "world/verify_memory.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <vector>

#include "runtime/parallel.hpp"

namespace dozez::world {

namespace mem = vesk::memory;

std::expected<void, mem::MemoryError> verify_memory(const mem::MemoryLog& log,
                                                    const vesk::PublicKey& key,
                                                    const mem::LaneKeys* keys, unsigned threads,
                                                    std::size_t range) {
  range = std::max<std::size_t>(range, 1);
  const std::size_t ranges = (log.size() + range - 1) / range;
  if (ranges <= 1 || threads <= 1) return mem::verify_chain(log, key, keys);
  const vesk::VerifyingKey verifying(key);

  // Piece 0 walks the links while the others check the ranges. Each range keeps its own first
  // failure; a range that starts past a failure already found cannot hold the first one and is
  // skipped.
  std::optional<mem::LogFailure> link;
  std::vector<std::optional<mem::LogFailure>> found(ranges);
  std::atomic<std::size_t> earliest{log.size()};
  const auto lower_earliest = [&](std::size_t position) {
    std::size_t seen = earliest.load();
    while (position < seen && !earliest.compare_exchange_weak(seen, position)) {
    }
  };
  runtime::run_pieces(ranges + 1, threads, [&](std::size_t piece) {
    if (piece == 0) {
      link = mem::first_broken_link(log);
      if (link) lower_earliest(link->position);
      return;
    }
    const std::size_t begin = (piece - 1) * range;
    if (begin >= earliest.load()) return;
    found[piece - 1] = mem::first_bad_entry(log, begin, begin + range, verifying, keys);
    if (found[piece - 1]) lower_earliest(found[piece - 1]->position);
  });

  // Ranges are in log order, so the first one holding a failure holds the earliest.
  const auto first = std::find_if(found.begin(), found.end(),
                                  [](const auto& f) { return f.has_value(); });
  return mem::first_failure(link, first == found.end() ? std::nullopt : *first);
}

}  // namespace dozez::world
