#pragma once
// What a melt has sent so far, for every answer after its first broadcast to name. The melt
// route buries the Vesk only once the act has ended, so an act cut short says what went out, what
// stays and that the next melt finishes it, never that nothing was sent.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dozez::acts {

// What stays of the Vesk's after a step that failed.
struct MeltStays {
  std::size_t states = 0;  // State NFTs at its covenant
  std::uint64_t state_sats = 0;
  std::size_t coins = 0;  // at its address
  std::uint64_t coin_sats = 0;
  std::size_t tokens = 0;  // token dust at its address
  std::uint64_t token_sats = 0;
};

class MeltProgress {
 public:
  explicit MeltProgress(std::string address) : address_(std::move(address)) {}

  // A transaction that went out; `what` is "covenant melt" or "sweep".
  void sent(std::string_view what, std::string txid) { sent_.emplace_back(std::string(what), std::move(txid)); }
  bool nothing_sent() const { return sent_.empty(); }

  // "{lead}: my covenant melt {txid}, my sweep {txid} and my sweep {txid}." Empty when nothing went.
  std::string went(std::string_view lead = "What went out") const;
  // "covenant melt {txid}, sweep {txid} and sweep {txid}". Empty when nothing went.
  std::string listed() const;

  // A step's failure. While nothing went out: `reason`, then `nothing` (what the owner is told of
  // that). After: `reason`, what went out (went), what stays at the covenant and at the Vesk's
  // address, and "Nothing was wiped — ask me to melt again to finish."
  std::string failed(std::string_view reason, std::string_view nothing, const MeltStays& stays) const;

  // A transaction whose outcome the chain could not tell: `text`, then what went out before it.
  std::string unknown(std::string text) const;

 private:
  std::string address_;
  std::vector<std::pair<std::string, std::string>> sent_;  // what, txid
};

}  // namespace dozez::acts
