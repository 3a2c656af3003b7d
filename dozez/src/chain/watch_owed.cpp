// The owed file and what it keeps: the look-ups of addresses the watch wallet did not watch
// yet, the outputs they found until the wallet lists them, and the word on each address's past
// (chain/watch_history.cpp shows it).
#include <algorithm>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include <vesk/hex.hpp>
#include <vesk/identity.hpp>

#include "chain/backend_forms.hpp"
#include "chain/rpc_async.hpp"
#include "chain/token_rows.hpp"
#include "chain/watch.hpp"
#include "chain/watch_book.hpp"
#include "json/read.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/owed_scans.hpp"

namespace dozez::chain {

namespace {

using Json = nlohmann::json;

// The pause between two tries. It also sets when to give up: no further try is made if the pause
// would end past the deadline.
constexpr std::chrono::seconds kBusyPause{5};

// `call` asked again after a pause while the node answers that it is busy (it runs one scan of
// the UTXO set at a time), until kUtxoScanTimeout has passed.
template <class Call>
boost::asio::awaitable<std::expected<Json, std::string>> when_free(runtime::Clock& clock, std::string_view method,
                                                                   std::string_view words, Call call) {
  // Taken once, before the first call, so the time the calls themselves take counts as well as the
  // pauses.
  const auto deadline = clock.now() + kUtxoScanTimeout;
  for (;;) {
    auto answer = co_await call();
    // An error other than busy goes back at once. With 3 seconds left, a 5 second pause would
    // overrun, so the last busy answer becomes the caller's error.
    if (answer || !busy(answer.error(), method, words) || clock.now() + kBusyPause > deadline) co_return answer;
    co_await runtime::sleep_for(clock, kBusyPause);
  }
}

}  // namespace

// True when the wallet either watches the address or owns it. A failed call comes back as an error
// and not as false, so a caller can tell "not watched" from "not known".
boost::asio::awaitable<std::expected<bool, std::string>> wallet_watches(const NodeConfig& config, std::string address) {
  Json params = Json::array();
  params.push_back(address);
  const auto info = co_await rpc_call_async(config, std::string(kWatchWallet), "getaddressinfo", std::move(params));
  if (!info) {
    forget_if_unloaded(config, info.error(), "getaddressinfo");
    co_return std::unexpected(info.error());
  }
  // Only the JSON value true counts: a missing flag reads as null, and a result that is no object
  // must be ruled out first, since value() throws on it.
  const auto flag = [&](const char* name) { return info->is_object() && info->value(name, Json()) == Json(true); };
  co_return flag("iswatchonly") || flag("ismine");
}

namespace {

// The outpoint of a node's row ("txid", "vout"); none for a row of another shape.
std::optional<Utxo> outpoint_of(const Json& row) {
  // The key is looked for before row["vout"] is read, because operator[] on a const object must
  // not be given a missing key.
  if (!row.is_object() || !row.value("txid", Json()).is_string() || !row.contains("vout")) return std::nullopt;
  const auto vout = json::non_negative_integer(row["vout"]);
  // Checked before the cast: 4294967295 still fits, while 4294967296 would wrap to output 0 and
  // name another coin.
  if (!vout || *vout > UINT32_MAX) return std::nullopt;
  return Utxo{row["txid"].get<std::string>(), static_cast<std::uint32_t>(*vout), 0};
}

}  // namespace

// Rows of another shape are dropped, so the result can be shorter than `rows` and its positions
// need not match theirs.
std::vector<Utxo> outpoints_of(const Json& rows) {
  std::vector<Utxo> out;
  for (const auto& row : rows) {
    if (auto o = outpoint_of(row)) out.push_back(std::move(*o));
  }
  return out;
}

// Hex, so that it compares directly with the "scriptPubKey" text of a node's row. An address that
// does not decode gives an empty string.
std::string script_of(const std::string& address) {
  const auto script = vesk::identity::address_to_script(address);
  return script ? vesk::hex::encode(*script) : std::string();
}

namespace {

// A scan's row as a found output of `address`; none for a row of another shape.
std::optional<FoundOutput> found_output(const Json& row, std::string address) {
  const auto o = outpoint_of(row);
  if (!o) return std::nullopt;
  const Json script = row.value("scriptPubKey", Json());
  // The whole row is kept beside the fields read from it, because write_owed stores it and
  // found_unlisted hands it out unchanged. An output without a script text is never handed out
  // there, as an empty script is turned away.
  return FoundOutput{script.is_string() ? script.get<std::string>() : std::string(), o->txid, o->vout, row,
                     std::move(address)};
}

// The rows of a scan of `addresses` whose outpoints the wallet's `listed` rows lack, each with
// the address whose script it pays.
std::vector<FoundOutput> unlisted(const Json& rows, const Json& listed, const std::vector<std::string>& addresses) {
  const auto have = outpoints_of(listed);
  std::vector<std::string> scripts;
  // Kept in step with `addresses`: scripts[i] belongs to addresses[i], which the match below
  // relies on.
  for (const auto& a : addresses) scripts.push_back(script_of(a));
  std::vector<FoundOutput> out;
  for (const auto& row : rows) {
    // The first address is only a start value; it stays when no script matches.
    auto f = found_output(row, addresses.empty() ? std::string() : addresses.front());
    // Checked against the outputs gathered so far too, so an outpoint that a scan reports twice is
    // kept once.
    if (!f || holds_outpoint(have, f->txid, f->vout) || holds_outpoint(out, f->txid, f->vout)) continue;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      // With two addresses and a row that pays the second one's script, the start value is
      // replaced by addresses[1].
      if (scripts[i] == f->script) f->address = addresses[i];
    }
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// ---- the owed file ----

boost::asio::awaitable<std::optional<std::string>> write_owed(const NodeConfig& config,
                                                              std::vector<std::string> addresses) {
  // A copy of the pointer, so the state outlives the wait for the blocking thread. The callers
  // name addresses only; what is owed for them is read from the book at the time of the write, so
  // a write that waited its turn does not put back an older state.
  const std::shared_ptr<WatchState> state = config.watch;
  // Nothing to keep is no failure: none is returned, as after a write that worked.
  if (!state || state->owed_file.empty() || addresses.empty()) co_return std::nullopt;
  // Named, and holding references only: GCC 12 destroys a temporary with members twice inside
  // co_await.
  const auto write = [&]() -> std::expected<void, std::string> {
    // Held across the write: once the world has ended, no write of its lands in its folder.
    std::lock_guard writing(state->writing);
    // Asked only once the lock is held, since the world could end while this write waits for it.
    if (watch_ended(*state)) return std::unexpected(std::string(kWatchEnded));
    return store::change_owed_scans(state->owed_file, [&](store::OwedScans& owed) {
      // Lock order: the file's lock, then the book's.
      auto book = state->book.lock_unless_poisoned();
      // A poisoned book cannot say what is owed, so the entries stay as they were loaded.
      if (!book) return;
      for (const auto& address : addresses) {
        store::OwedScan entry{address, !(*book)->unscanned.contains(address), Json::array(),
                              (*book)->history_owed.contains(address), std::nullopt};
        // How far the history was read matters only while that history is owed. take_up applies
        // the same condition when it reads the entry back.
        if (const auto read = (*book)->history_read.find(address);
            entry.history && read != (*book)->history_read.end()) {
          entry.read = read->second;
        }
        for (const auto& f : (*book)->found) {
          if (f.address == address) entry.found.push_back(f.row);
        }
        // One open matter is enough to keep the entry. An address that is scanned, has no found
        // outputs left and owes no history is finished, and its entry goes.
        const bool owed_still = !entry.scanned || !entry.found.empty() || entry.history;
        auto at = std::find_if(owed.begin(), owed.end(),
                               [&](const store::OwedScan& o) { return o.address == address; });
        // An owed address is added or its entry replaced, and a finished one is erased. A finished
        // address that has no entry needs no change.
        if (at == owed.end() && owed_still) {
          owed.push_back(std::move(entry));
        } else if (at != owed.end() && owed_still) {
          *at = std::move(entry);
        } else if (at != owed.end()) {
          owed.erase(at);
        }
      }
    });
  };
  auto written = co_await runtime::run_blocking(write);
  // The sense turns here: the returned optional holds the error, so a caller that finds a value in
  // it has a failure to tell.
  if (!written) co_return std::move(written.error());
  co_return std::nullopt;
}

// Needs config.watch to be set. After the world has ended a refused write is expected, so nothing
// is said.
void tell_unwritten(const NodeConfig& config, const std::string& error) {
  if (watch_ended(*config.watch)) return;
  console::failure("cannot keep the owed look-ups in " + config.watch->owed_file.string() + ": " + error +
                   " — a later start may look for them again");
}

// Works in three steps: copy what is owed out of the book, ask the node with the book unlocked,
// then enter the results under a new lock. The look_up lock is held throughout, so a second caller
// waits and then finds the scanned addresses already struck off.
boost::asio::awaitable<void> look_up_unscanned(const NodeConfig& config) {
  const std::shared_ptr<WatchState> state = config.watch;
  auto guard = co_await state->look_up.lock();
  // Asked after the wait for the lock, during which the world may have ended.
  if (watch_ended(*state)) co_return;
  runtime::Clock& clock = *state->clock;
  std::vector<std::string> addresses;  // to scan
  std::vector<std::string> asked;      // to list: those and the addresses of found outputs taken over
  if (auto book = state->book.lock_unless_poisoned()) {
    // After a failure, calls return here without asking the node until the retry time has come.
    if ((*book)->retry_at && clock.now() < *(*book)->retry_at) co_return;
    addresses.assign((*book)->unscanned.begin(), (*book)->unscanned.end());
    asked = addresses;
    // Set by take_up when the file brought found outputs along. Their addresses are listed but not
    // scanned: with A unscanned and an output of B taken over, `addresses` is [A] and `asked` is
    // [A, B].
    if ((*book)->resume) {
      for (const auto& f : (*book)->found) {
        if (!f.address.empty() && std::find(asked.begin(), asked.end(), f.address) == asked.end()) {
          asked.push_back(f.address);
        }
      }
    }
  }
  if (asked.empty()) co_return;
  // Leaves `unscanned` untouched, so the same addresses come up again once the retry time has
  // passed.
  const auto failed = [&](const std::string& error) {
    if (watch_ended(*state)) return;
    console::failure("looking for coins mined before the node watched " + joined(asked) + " failed: " + error);
    if (auto book = state->book.lock_unless_poisoned()) (*book)->retry_at = clock.now() + kLookUpRetry;
  };

  Json rows = Json::array();
  if (!addresses.empty()) {
    const auto scanned = co_await when_free(clock, "scantxoutset", "already in progress", [&] {
      // Built anew inside the call, because the list is moved into node_scan and a busy node makes
      // when_free call again.
      std::vector<std::string> descriptors;
      for (const auto& a : addresses) descriptors.push_back("addr(" + a + ")");
      return node_scan(config, std::move(descriptors));
    });
    if (!scanned) {
      failed(scanned.error());
      co_return;
    }
    rows = scanned->value("unspents", Json::array());
  }
  Json filter = Json::array();
  for (const auto& a : asked) filter.push_back(a);
  Json params = Json::array();
  // The list is asked for as widely as possible, from 0 confirmations up and with unsafe and token
  // outputs included: an output that the scan saw and this list lacks is taken for one the wallet
  // does not know.
  params.push_back(0);
  params.push_back(9999999);
  params.push_back(std::move(filter));
  params.push_back(true);
  params.push_back(Json{{"includeTokens", true}});
  // Asked after the scan, so a coin the wallet learned of in the meantime counts as listed. In the
  // other order it would be booked as missing.
  const auto listed = co_await rpc_call_async(config, std::string(kWatchWallet), "listunspent", std::move(params));
  // An answer of another shape counts as a failure too; read as an empty list, it would make every
  // scanned coin look unlisted.
  if (!listed || !listed->is_array()) {
    failed(listed ? std::string("listunspent returned no list") : listed.error());
    co_return;
  }

  std::vector<FoundOutput> found = unlisted(rows, *listed, addresses);
  const std::size_t count = found.size();
  const auto have = outpoints_of(*listed);
  if (auto book = state->book.lock_unless_poisoned()) {
    // Struck off only now that both calls have succeeded. An address that joined `unscanned` while
    // they ran is not in `addresses` and stays owed.
    for (const auto& a : addresses) (*book)->unscanned.erase(a);
    (*book)->retry_at.reset();
    (*book)->resume = false;
    // Those of an earlier run that the wallet lists by now are owed no more.
    std::erase_if((*book)->found, [&](const FoundOutput& f) { return holds_outpoint(have, f.txid, f.vout); });
    for (auto& f : found) {
      // An output may be in the book already from an earlier run, and it must not be there twice.
      if (!holds_outpoint((*book)->found, f.txid, f.vout)) (*book)->found.push_back(std::move(f));
    }
    // The wallet lists them once it is shown the past of their address.
    for (const auto& f : (*book)->found) {
      if (std::find(asked.begin(), asked.end(), f.address) != asked.end()) (*book)->history_owed.insert(f.address);
    }
  }
  // Called with the book unlocked, as write_owed locks it again, after the file. `asked` is passed
  // as a copy because the message below still names the addresses.
  if (const auto unwritten = co_await write_owed(config, asked)) tell_unwritten(config, *unwritten);
  if (count > 0) {
    console::progress(std::to_string(count) + " output(s) of " + joined(asked) +
                      " were on chain before the node's watch wallet knew them — listed from the scan until the "
                      "wallet is shown their past");
  }
}

// Hands out the rows of the booked outputs that pay `script` and match `tokens`, less those the
// caller's `listed` holds or the node reports spent. Both kinds also leave the book here, so a
// call can change the owed file.
boost::asio::awaitable<std::expected<Json, std::string>> found_unlisted(const NodeConfig& config,
                                                                        const std::string& script, bool tokens,
                                                                        const std::vector<Utxo>& listed) {
  Json rows = Json::array();
  if (!config.watch || script.empty()) co_return rows;
  std::vector<FoundOutput> candidates;
  std::vector<std::string> settled;  // the addresses of the outputs that leave the book
  // True in every case, so that it can stand last in a condition: it runs only for an output that
  // has passed the other tests and is about to be erased. It notes each address once.
  const auto leaves = [&](const FoundOutput& f) {
    if (std::find(settled.begin(), settled.end(), f.address) == settled.end()) settled.push_back(f.address);
    return true;
  };
  if (auto book = config.watch->book.lock_unless_poisoned()) {
    std::erase_if((*book)->found, [&](const FoundOutput& f) {
      return f.script == script && f.row.contains("tokenData") == tokens && holds_outpoint(listed, f.txid, f.vout) &&
             leaves(f);
    });
    for (const auto& f : (*book)->found) {
      // Copied, because the book is unlocked before the node is asked.
      if (f.script == script && f.row.contains("tokenData") == tokens) candidates.push_back(f);
    }
  }
  std::vector<FoundOutput> gone;
  if (!candidates.empty()) {
    Outpoints outpoints;
    for (const auto& f : candidates) outpoints.emplace_back(f.txid, f.vout);
    // The scan showed the coins of one moment, and any of them may have been spent since. The
    // answers are read by position, in the order of `candidates`.
    const auto spent = co_await node_spent_outputs(config, std::move(outpoints));
    if (!spent) co_return std::unexpected(spent.error());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if ((*spent)[i]) {
        gone.push_back(candidates[i]);
      } else {
        rows.push_back(candidates[i].row);
      }
    }
  }
  if (!gone.empty()) {
    if (auto book = config.watch->book.lock_unless_poisoned()) {
      // Erased by outpoint and not by position, since the book may have changed during the call.
      std::erase_if((*book)->found,
                    [&](const FoundOutput& f) { return holds_outpoint(gone, f.txid, f.vout) && leaves(f); });
    }
  }
  // Listed by the wallet or spent: owed no more.
  if (!settled.empty()) {
    if (const auto unwritten = co_await write_owed(config, std::move(settled))) tell_unwritten(config, *unwritten);
  }
  co_return rows;
}

namespace {

// What the owed file holds taken into the book.
void take_up(WatchBook& book, const store::OwedScans& owed) {
  for (const auto& o : owed) {
    if (!o.scanned) book.unscanned.insert(o.address);
    if (o.history) book.history_owed.insert(o.address);
    // emplace leaves a value that is already there, so reading the file again later does not set
    // back the progress the book holds.
    if (o.history && o.read) book.history_read.emplace(o.address, *o.read);
    for (const auto& row : o.found) {
      auto f = found_output(row, o.address);
      if (f && !holds_outpoint(book.found, f->txid, f->vout)) book.found.push_back(std::move(*f));
    }
  }
  // Makes the next look_up_unscanned ask the wallet about these outputs even when no address is
  // left to scan.
  book.resume = !book.found.empty();
}

// The book after a load of the owed file. A damaged one was moved aside: any address may be
// owed. One that could not be read stays unread.
void loaded(WatchState& state, const std::expected<store::OwedScans, store::LoadError>& owed) {
  auto book = state.book.lock_unless_poisoned();
  if (!book) return;
  (*book)->unread = !owed && owed.error().unread();
  if (!owed) {
    // With the damaged entries gone, nothing tells which addresses were still owed, so the book
    // notes the doubt. An unread file raises none, as it may yet be read.
    if (!(*book)->unread) (*book)->doubt_watched = true;
    return;
  }
  take_up(**book, *owed);
}

std::string unread_words(const WatchState& state, const std::string& why) {
  return state.owed_file.filename().string() + " " + why;
}

}  // namespace

void keep_owed_scans(ChainBackend& backend, std::filesystem::path file, std::int64_t since,
                     std::vector<std::string> own, std::optional<ChainTip> tip) {
  // Does nothing for a backend that is not a local node or has no watch state.
  auto* node = std::get_if<LocalNode>(&backend.form());
  if (node == nullptr || !node->config.watch) return;
  WatchState& state = *node->config.watch;
  // Loaded before the path is moved into the state on the next line.
  const auto owed = store::load_owed_scans(file);
  state.owed_file = std::move(file);
  state.history_since = since;
  state.history_tip = std::move(tip);
  // The lock ends with this statement, as it must: loaded() takes the same one.
  if (auto book = state.book.lock_unless_poisoned()) (*book)->own.insert(own.begin(), own.end());
  loaded(state, owed);
  if (!owed && owed.error().unread()) {
    console::failure(unread_words(state, owed.error().read.why) +
                     " — the owed look-ups are read again before the next one");
  }
}

// Tries the file again only while the book is marked unread. None means there is nothing to wait
// for; a text means the owed look-ups are still unknown, and the mark stays for the next call.
boost::asio::awaitable<std::optional<std::string>> read_owed_again(const NodeConfig& config) {
  const std::shared_ptr<WatchState> state = config.watch;
  if (!state || state->owed_file.empty()) co_return std::nullopt;
  if (auto book = state->book.lock_unless_poisoned(); !book || !(*book)->unread) co_return std::nullopt;
  if (watch_ended(*state)) co_return std::string(kWatchEnded);
  // Read on a blocking thread, with the book unlocked until loaded() takes the result in.
  const auto owed = co_await runtime::run_blocking([&] { return store::load_owed_scans(state->owed_file); });
  loaded(*state, owed);
  if (!owed && owed.error().unread()) {
    co_return "cannot read the owed look-ups: " + unread_words(*state, owed.error().read.why);
  }
  co_return std::nullopt;
}

}  // namespace dozez::chain
