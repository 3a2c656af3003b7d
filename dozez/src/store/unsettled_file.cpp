/*
 * Stores payments with an unknown outcome, converting between raw transaction bytes in memory and
 * hex on disk. Loading parses each transaction again and compares its id with the recorded txid,
 * so a payment that comes back is known to match its id. One bad row condemns the whole file,
 * which is then moved aside. Saving replaces the full list, so callers pass every payment still
 * open, not just the new one.
 */
#include "store/unsettled_file.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>
#include <utility>

#include "json/record.hpp"
#include "json/write.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"
#include "vesk/hex.hpp"
#include "vesk/tx.hpp"

namespace dozez::store {

namespace {

// A few signed transactions, each at most as large as a node relays, in hex.
constexpr std::uint64_t kUnsettledLimit = std::uint64_t{4} << 20;

// The records as the file spells them; the transaction in hex.
struct UnsettledRow {
  std::string txid;
  std::string tx;
  std::string to;
  std::uint64_t amount_sats = 0;
  std::string line;

  static constexpr std::string_view kName = "UnsettledPayment";
  void fields(auto& f) {
    f.required("txid", txid);
    f.required("tx", tx);
    f.required("to", to);
    f.required("amountSats", amount_sats);
    f.required("line", line);
  }
};

// The file's outer object. `payments` must be there, while a file without "recordLost" reads as
// false.
struct UnsettledRows {
  std::vector<UnsettledRow> payments;
  bool record_lost = false;

  static constexpr std::string_view kName = "Unsettled";
  void fields(auto& f) {
    f.required("payments", payments);
    f.defaulted("recordLost", record_lost);
  }
};

// The payment, when its transaction reads and its id is the txid given.
std::optional<UnsettledPayment> unsettled_of(UnsettledRow r) {
  auto tx = vesk::hex::decode(r.tx);
  if (!tx) return std::nullopt;
  const auto parsed = vesk::tx::FinalTransaction::from_wire(*tx);
  // The id is computed from the decoded bytes and compared as text, so a txid spelled in another
  // letter case than hex() gives does not match.
  if (!parsed || parsed->id().hex() != r.txid) return std::nullopt;
  return UnsettledPayment{std::move(r.txid), std::move(*tx), std::move(r.to), r.amount_sats, std::move(r.line)};
}

std::optional<StoredUnsettled> read_unsettled(std::string_view text) {
  auto file = json::read<UnsettledRows>(text);
  if (!file) return std::nullopt;
  StoredUnsettled out;
  out.record_lost = file->record_lost;
  for (UnsettledRow& r : file->payments) {
    auto payment = unsettled_of(std::move(r));
    // Skipping the bad row would quietly forget a payment that may still go out, so the whole
    // record is given up and the caller learns of the loss.
    if (!payment) return std::nullopt;
    out.payments.push_back(std::move(*payment));
  }
  return out;
}

}  // namespace

std::expected<StoredUnsettled, LoadError> load_unsettled(const fs::path& folder) {
  const fs::path file = folder / kUnsettledFile;
  const auto text = read_file(file, kUnsettledLimit);
  if (!text && text.error().missing()) return StoredUnsettled{};
  // A read that failed (no descriptor, an I/O error) says nothing of the file: it stays.
  if (!text && !text.error().refused()) return std::unexpected(LoadError{LoadError::Kind::unread, text.error()});
  std::optional<StoredUnsettled> read;
  if (text) read = read_unsettled(*text);
  if (read) return std::move(*read);
  const std::string why = text ? "does not read" : text.error().why;
  (void)move_aside(file, why + " — no payment goes out without the owner's approval until one is given");
  return std::unexpected(LoadError{});
}

// Does not check that `tx` matches `txid`: a mismatched payment would be saved without complaint
// and make the next load reject the whole file.
bool save_unsettled(const fs::path& folder, const StoredUnsettled& unsettled) {
  nlohmann::ordered_json payments = nlohmann::ordered_json::array();
  for (const UnsettledPayment& p : unsettled.payments) {
    nlohmann::ordered_json row;
    row["txid"] = p.txid;
    row["tx"] = vesk::hex::encode(p.tx);
    row["to"] = p.to;
    // The key differs from the member's name and must stay equal to the one UnsettledRow requires,
    // or no saved payment would load.
    row["amountSats"] = p.amount;
    row["line"] = p.line;
    payments.push_back(std::move(row));
  }
  nlohmann::ordered_json j;
  j["payments"] = std::move(payments);
  // Written even when false. Dropping it when true would lift the hold on payments at the next
  // restart.
  j["recordLost"] = unsettled.record_lost;
  std::string text;
  try {
    // Serialized in full before the write, so a failure here leaves the previous file as it was.
    text = json::write_pretty(j);
  } catch (const json::WriteError& e) {
    console::failure(std::string("cannot serialize the unsettled payments: ") + e.what());
    return false;
  }
  if (auto written = write_atomic(folder / kUnsettledFile, text); !written) {
    console::failure("cannot persist the unsettled payments: " + written.error().message());
    return false;
  }
  return true;
}

}  // namespace dozez::store
