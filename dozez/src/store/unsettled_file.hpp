#pragma once
// unsettled.json in a Vesk's folder, beside spend.json: the payments whose outcome is not known
// yet, each written before its broadcast and removed once the chain's answer, or a later look,
// tells what became of it. Kept so that a restart holds the next payment as the running daemon
// did: a retry of a payment that did go out pays its recipient twice.
//
//   {"payments":[{"txid","tx","to","amountSats","line"}, ...],"recordLost":false}
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/files.hpp"
#include "vesk/bytes.hpp"

namespace dozez::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kUnsettledFile = "unsettled.json";

// One payment: enough to look for it on the chain again, and to record and name it once found.
struct UnsettledPayment {
  std::string txid;     // display-order hex; the id of `tx`
  vesk::Bytes tx;       // the signed transaction, as broadcast
  std::string to;       // the recipient's address
  std::uint64_t amount = 0;
  std::string line;     // the memory line it is recorded with once found, before " txid={txid}"
  friend bool operator==(const UnsettledPayment&, const UnsettledPayment&) = default;
};

struct StoredUnsettled {
  std::vector<UnsettledPayment> payments;  // oldest first
  // An earlier file did not read: which payments may still be on their way is not known, so
  // none goes out without the owner's approval. Kept until that approval.
  bool record_lost = false;
  friend bool operator==(const StoredUnsettled&, const StoredUnsettled&) = default;
};

// A missing file reads as nothing unsettled. A damaged one (bad JSON, a missing field, a
// transaction that is no transaction or not the one its txid names, no regular file) has been
// moved aside with its console line and the caller must assume the worst; one not read just now
// must not be written over (LoadError).
std::expected<StoredUnsettled, LoadError> load_unsettled(const fs::path& folder);

// Replaces <folder>/unsettled.json. False when it could not be written (printed on the console).
bool save_unsettled(const fs::path& folder, const StoredUnsettled& unsettled);

}  // namespace dozez::store
