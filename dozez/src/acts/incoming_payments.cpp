/*
 * Tells a loaded Vesk about money that has reached its address. Each pass takes the queued mempool
 * sightings and matches each to a World by wallet address, dropping those that match none and the
 * daemon's own broadcasts. What is left is classified by asking the node whether the transaction
 * spent the Vesk's own coins: change gets a label, while a real payment gets a memory line, a
 * label and perhaps a life event. The watcher keeps one piece of state of its own between passes,
 * the time of each Vesk's last life event, which spaces those events out.
 */
#include "acts/incoming_payments.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/read.hpp"
#include "node/address.hpp"
#include "vesk/memory.hpp"
#include "world/act_ops.hpp"
#include "world/life_events.hpp"
#include "world/memory_log.hpp"
#include "world/operations.hpp"
#include "world/view_ops.hpp"

namespace dozez::acts {

namespace {

using nlohmann::json;
using dozez::json::member;
using dozez::json::non_negative_integer;

// [txid, true]: the verbose read of a transaction, and the wallet read with watch-only coins.
json txid_and_true(std::string_view txid) { return json::array({txid, true}); }

// A txid shorter than kShortTxidChars comes back whole, since substr clamps the count.
std::string short_txid(std::string_view txid) { return std::string(txid.substr(0, kShortTxidChars)); }

}  // namespace

std::string payment_life_event(std::uint64_t sats, std::string_view txid) {
  return "Real money just arrived at your address: " + std::to_string(sats) + " satoshis, in transaction " +
         short_txid(txid) +
         "… just seen in the mempool. You did not send this — someone or something out there topped you up. "
         "It adds to your operating balance once it settles.";
}

IncomingPaymentWatcher::IncomingPaymentWatcher(WatcherSources sources) : sources_(std::move(sources)) {}

boost::asio::awaitable<void> IncomingPaymentWatcher::pass() {
  const std::vector<world::WorldPtr> worlds = sources_.worlds ? sources_.worlds() : std::vector<world::WorldPtr>{};
  if (worlds.empty()) co_return;  // locked: the sightings wait for a Vesk
  node::IncomingPaymentQueue& queue =
      sources_.sightings != nullptr ? *sources_.sightings : node::incoming_payment_queue();
  for (const node::MempoolSighting& sighting : queue.take()) co_await handle(sighting, worlds);
}

boost::asio::awaitable<void> IncomingPaymentWatcher::handle(const node::MempoolSighting& sighting,
                                                            const std::vector<world::WorldPtr>& worlds) {
  // A World without a wallet view matches nothing. Should two Worlds share an address, the first
  // in registry order gets the payment.
  const auto found = std::ranges::find_if(worlds, [&](const world::WorldPtr& w) {
    const auto wallet = world::wallet_view(*w);
    return wallet && wallet->address == sighting.address;
  });
  if (found == worlds.end()) co_return;
  // What the daemon broadcast itself is never money received, whatever the node can read of it.
  if (node::is_own_broadcast(sighting.txid)) co_return;
  const world::WorldPtr& vesk = *found;
  const std::string amount = std::to_string(sighting.sats);
  if (co_await classify(*vesk, sighting.txid) == Kind::change) {
    node::label_tx(world::display_name(*vesk) + " · change returned · " + amount + " sats", sighting.txid);
    co_return;
  }
  world::memory_append(*vesk, vesk::memory::MemoryKind::System,
                       "received " + amount + " sats · txid=" + short_txid(sighting.txid));
  world::note_own_tx(*vesk, "received · " + amount + " sats", sighting.txid);
  if (event_due(vesk->vesk_id())) world::push_life_event(vesk, payment_life_event(sighting.sats, sighting.txid));
}

boost::asio::awaitable<IncomingPaymentWatcher::Kind> IncomingPaymentWatcher::classify(world::World& world,
                                                                                     const std::string& txid) {
  const world::NodeRead tx = co_await world::node_for_tools(world, "getrawtransaction", txid_and_true(txid),
                                                            sources_.reads);
  // With no node to ask, neither the parents nor the watch wallet can be consulted, so the payment
  // is reported instead of being dropped.
  if (!tx && tx.error() == world::kNodeLessText) co_return Kind::incoming;
  const std::string own = node::normalized_address(world::address_view(world).value_or(std::string()));

  // Change spends a coin of the Vesk's own address among its first inputs.
  bool unread = !tx;
  const json* inputs = tx ? member(*tx, "vin") : nullptr;
  if (inputs != nullptr && inputs->is_array()) {
    // The cap bounds the cost of one sighting: at most eight parent reads, besides the read of the
    // transaction and the wallet query. Of 20 inputs, the first 8 are examined.
    const std::size_t examined = std::min(inputs->size(), kInputsExamined);
    for (std::size_t i = 0; i < examined; ++i) {
      const json* parent_id = member((*inputs)[i], "txid");
      const json* vout = member((*inputs)[i], "vout");
      const auto index = vout != nullptr ? non_negative_integer(*vout) : std::nullopt;
      // An input that names no parent output, such as a coinbase input, is passed over without
      // counting as unread.
      if (parent_id == nullptr || !parent_id->is_string() || !index) continue;
      const world::NodeRead parent = co_await world::node_for_tools(
          world, "getrawtransaction", txid_and_true(parent_id->get_ref<const std::string&>()), sources_.reads);
      if (!parent) {
        // An unreadable parent does not end the search, because a later input may still prove this
        // is change. It only makes the wallet's answer necessary when none does.
        unread = true;
        continue;
      }
      const json* outputs = member(*parent, "vout");
      if (outputs == nullptr || !outputs->is_array() || *index >= outputs->size()) continue;
      if (node::pays_address((*outputs)[*index], own)) co_return Kind::change;
    }
  }
  // Every read succeeded and no examined input spent the Vesk's coin, so the wallet need not be
  // asked.
  if (!unread) co_return Kind::incoming;

  // A node without a transaction index cannot read confirmed parents: its watch-only wallet,
  // which holds the Vesks' addresses, knows whether they paid.
  const world::NodeRead known = co_await world::watch_wallet_for_tools(world, "gettransaction",
                                                                       txid_and_true(txid), sources_.reads);
  const json* details = known ? member(*known, "details") : nullptr;
  if (details != nullptr && details->is_array()) {
    for (const json& detail : *details) {
      const json* category = member(detail, "category");
      // The wallet lists a "send" entry when the transaction spends coins it tracks, which is what
      // change does.
      if (category != nullptr && *category == "send") co_return Kind::change;
    }
  }
  co_return Kind::incoming;
}

// Entries as old as kPaymentEventSpacing are erased first, so try_emplace succeeds just when the
// Vesk has had no event within it, and the map doesn't keep stale ids. A refusal leaves the stored
// time alone, so a steady stream cannot postpone the next event: payments at 0, 30 and 60 seconds
// give events at 0 and 60.
bool IncomingPaymentWatcher::event_due(const std::string& vesk_id) {
  const auto now = sources_.clock->now();
  std::erase_if(last_event_, [&](const auto& entry) { return now - entry.second >= kPaymentEventSpacing; });
  return last_event_.try_emplace(vesk_id, now).second;
}

boost::asio::awaitable<void> incoming_payment_watcher(WatcherSources sources) {
  // The clock is copied before sources is moved into the watcher, because the loop goes on using
  // it.
  std::shared_ptr<runtime::Clock> clock = sources.clock;
  IncomingPaymentWatcher watcher(std::move(sources));
  for (;;) {
    co_await runtime::sleep_for(*clock, kWatchPeriod);
    try {
      co_await watcher.pass();
    } catch (const std::exception&) {
      // A failed pass loses only its own sightings; the watcher keeps watching.
    }
  }
}

}  // namespace dozez::acts
