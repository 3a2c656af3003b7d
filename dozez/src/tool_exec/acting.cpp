#include "tool_exec/acting.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <vesk/identity.hpp>
#include <vesk/fee.hpp>
#include <vesk/wallet.hpp>

#include "acts/badges.hpp"
#include "acts/checkpoint.hpp"
#include "acts/frame.hpp"
#include "acts/level_up.hpp"
#include "acts/send_approved.hpp"
#include "chain/backend.hpp"
#include "chain/coins.hpp"
#include "store/unsettled_file.hpp"
#include "text/text.hpp"
#include "vesk/memory.hpp"
#include "world/badges.hpp"
#include "world/memory_log.hpp"
#include "world/send_ops.hpp"
#include "world/tool_ops.hpp"
#include "world/view_ops.hpp"

namespace dozez::tool_exec {

namespace {

using boost::asio::awaitable;
using Kind = vesk::memory::MemoryKind;

constexpr std::uint64_t kPaymentFixedBytes = 78;
constexpr std::uint64_t kPostFixedBytes = 80;
constexpr std::uint64_t kBytesPerCoin = 148;
constexpr double kSatsPerByte = 1.2;
constexpr std::uint64_t kSmallestPayment = vesk::kDustLimit + 1;

constexpr std::string_view kBusy = "Something's busy — I couldn't reach my wallet.";
constexpr std::string_view kTellOwner = " (Tell your owner in your own words.)";
constexpr std::string_view kRecordLostHold =
    "my record of payments that may still be on their way was damaged, so it won't go out until my owner approves it. "
    "(Tell them it's waiting for their approval, and that my record of unsettled payments was damaged.)";
constexpr std::string_view kUnstoredHold =
    "I couldn't save my record of today's spending, so it won't go out until my owner approves it. (Tell them it's "
    "waiting for their approval, and that my spend record couldn't be saved.)";

std::uint64_t fee_for(std::uint64_t bytes) {
  const auto fee = static_cast<std::uint64_t>(kSatsPerByte * static_cast<double>(bytes));
  return std::max(fee, kFeeFloor);
}

std::string decimal(unsigned __int128 value) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return out;
}

// The Vesk's coins, listed while the caller holds the act lock, and what they are worth.
struct Coins {
  std::vector<chain::Utxo> listed;
  std::vector<vesk::tx::Coin> outpoints;  // fewer than listed: a coin's id is malformed
  std::uint64_t total = 0;
};

awaitable<std::expected<Coins, std::string>> own_coins(world::World& world, std::string address) {
  chain::CoinList listed = co_await chain::list_coins_checked(*world.chain(), std::move(address));
  if (!listed) co_return std::unexpected(acts::coin_listing_err(listed.error()));
  Coins coins;
  coins.total = chain::total_value(*listed);
  coins.outpoints = chain::outpoint_list(*listed);
  coins.listed = std::move(*listed);
  co_return coins;
}

// Invisible when written plainly: controls, separators of lines and paragraphs, and the
// formatting marks that change how text around them reads.
bool is_invisible(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xad || c == 0x61c || c == 0x180e || c == 0xfeff) return true;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  return false;
}

}  // namespace

std::uint64_t payment_fee(std::size_t coins) { return fee_for(kBytesPerCoin * coins + kPaymentFixedBytes); }

std::uint64_t post_fee(std::size_t coins, std::size_t message_bytes) {
  return fee_for(message_bytes + kBytesPerCoin * coins + kPostFixedBytes);
}

std::string quoted_message(std::string_view message) {
  std::string out = "\"";
  for (std::size_t at = 0; at < message.size();) {
    const text::Char c = text::decode(message, at);
    at += c.length;
    switch (c.value) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    if (is_invisible(c.value)) {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string digits;
      for (char32_t v = c.value; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), kHex[v & 0xf]);
      out += "\\u{" + digits + "}";
    } else {
      text::append_utf8(out, c.value);
    }
  }
  return out + "\"";
}

awaitable<std::string> send_bch(world::WorldPtr world, std::string address, std::uint64_t amount) {
  const std::string a(text::trim_white_space(address));
  const std::optional<vesk::Bytes> script = vesk::identity::address_to_script(a);
  if (!script) co_return "That isn't a valid Bitcoin Cash address — I won't send to it.";
  if (amount < kSmallestPayment) co_return std::to_string(amount) + " sats is below the dust limit — too small to send.";
  const std::optional<world::ToolWalletView> wallet = world::tool_wallet_view(*world);
  if (!wallet) co_return std::string(kBusy);

  // Held to the end of either road: no act started elsewhere lists these coins meanwhile.
  const auto act = co_await acts::begin_act(*world);
  if (!act) co_return act.error() == acts::NoAct::ShuttingDown ? std::string(acts::kShuttingDown) : std::string(kBusy);
  // Asked under the act lock, which a payment of unknown outcome is noted before it lets go: a
  // retry built meanwhile (from the first one's change, should it have gone out) would pay twice.
  if (const auto unsettled = world::unsettled_payment(*world)) co_return acts::unsettled_payment_text(*unsettled);
  chain::ChainBackend& chain = *world->chain();
  auto coins = co_await own_coins(*world, wallet->address);
  if (!coins) co_return std::move(coins.error());
  const std::uint64_t fee = payment_fee(coins->listed.size());
  const unsigned __int128 needs = static_cast<unsigned __int128>(amount) + fee;
  if (coins->total < needs) {
    co_return "I don't have enough to send that. I hold " + std::to_string(coins->total) + " sats operating; this needs " +
        decimal(needs) + " (amount + ~" + std::to_string(fee) + " fee) — " + decimal(needs - coins->total) + " short.";
  }
  if (coins->outpoints.size() < coins->listed.size()) co_return "One of my coins had a malformed id — I won't risk the send.";
  auto built = vesk::wallet::build_send(coins->outpoints, wallet->key, {vesk::wallet::Payment{amount, *script}}, fee);
  if (!built) co_return "I couldn't build the payment — " + built.error() + ".";
  const std::string txid = built->id().hex();
  vesk::Bytes raw = std::move(*built).wire();
  if (auto refused = co_await chain::test_accept(chain, raw)) {
    co_return "The node wouldn't accept the payment — " + *refused + ". Nothing sent.";
  }

  // Decided and counted in one step, so a payment the owner approves meanwhile still counts.
  const auto day = world::reserve_spend(*world, amount);
  if (!day) {
    world::propose_send(*world, world::PendingSend{std::move(raw), txid, a, amount, fee});
    const std::string prepared = "I've prepared a payment of " + acts::bch_text(amount) + " BCH to " + a + " (≈" +
                                 std::to_string(fee) + " sats fee). It's built and the node accepts it — but ";
    if (day.error() == world::HoldReason::Unstored) {
      co_return prepared + std::string(kUnstoredHold);
    }
    if (day.error() == world::HoldReason::RecordLost) {
      co_return prepared + std::string(kRecordLostHold);
    }
    co_return prepared + "it won't go out until my owner approves it. (Tell them it's waiting for their approval.)";
  }
  const std::string_view net = acts::act_mode(chain).net;
  std::string line = "send_bch (" + std::string(net) + ") " + std::to_string(amount) + " sats -> " + a;
  const acts::Sending sending = acts::payment_sending(amount, a, line);
  // Kept before it goes out, so that a restart while its outcome is unknown still holds the next.
  store::UnsettledPayment kept{txid, raw, a, amount, std::move(line)};
  if (!co_await acts::keep_unsettled(world, std::move(kept))) {
    world::release_spend(*world, amount, *day);
    co_return std::string(acts::kPaymentUnkept);
  }
  auto sent = co_await acts::broadcast_own(world, std::move(raw), sending);
  if (!sent) {
    // Given back only when the chain refused it: one that may have gone out stays counted.
    if (sent.error().step == acts::ChainRefusal::Step::Unknown) co_return acts::unknown_payment_text(sent.error());
    world::release_spend(*world, amount, *day);
    co_return "The payment failed to broadcast — " + sent.error().reason + ".";
  }
  world::drop_held_send(*world);
  sending.record(*world, *sent);
  co_return "Sent " + acts::bch_text(amount) + " BCH to " + a + " — it's on-chain at " + *sent + "." +
      std::string(kTellOwner);
}


awaitable<std::string> post_to_chain(world::WorldPtr world, std::string message) {
  const std::string m(text::trim_white_space(message));
  if (m.empty()) co_return "There's nothing to post.";
  if (m.size() > kLongestPost) {
    co_return "That's " + std::to_string(m.size()) + " bytes — too long to post (an OP_RETURN holds about 220).";
  }
  chain::ChainBackend& chain = *world->chain();
  const acts::ActMode mode = acts::act_mode(chain);
  const std::optional<world::ToolSendView> wallet = world::tool_send_view(*world);
  if (!wallet) co_return std::string(kBusy);

  const auto act = co_await acts::begin_act(*world);
  if (!act) co_return act.error() == acts::NoAct::ShuttingDown ? std::string(acts::kShuttingDown) : std::string(kBusy);
  auto coins = co_await own_coins(*world, wallet->address);
  if (!coins) co_return std::move(coins.error());
  const std::uint64_t fee = post_fee(coins->listed.size(), m.size());
  if (coins->total < fee) co_return "I don't have enough to cover the ~" + std::to_string(fee) + "-sat fee to post that.";
  if (coins->outpoints.size() < coins->listed.size()) co_return "One of my coins had a malformed id — I won't risk the post.";
  vesk::Bytes script = vesk::tx::op_return_script(vesk::as_bytes(m));
  auto built = vesk::wallet::build_send(coins->outpoints, wallet->key, {vesk::wallet::Payment{0, std::move(script)}}, fee);
  if (!built) co_return "I couldn't build the post — " + built.error() + ".";
  if (mode.held) {
    world::memory_append(*world, Kind::System, "post_to_chain PREPARED (held)");
    co_return "I've prepared the post — but writing it on-chain is your call.";
  }
  vesk::Bytes raw = std::move(*built).wire();
  if (auto refused = co_await chain::test_accept(chain, raw)) co_return "The node rejected my post — " + *refused + ".";
  const std::string quoted = quoted_message(m);
  const std::string net(mode.net);
  const acts::Sending sending{"post", [net, quoted](world::World& w, const std::string& txid) {
                                acts::label_plain(w, "on-chain post", txid);
                                world::memory_append(w, Kind::Quest,
                                                     "post_to_chain (" + net + ") txid=" + txid + " msg=" + quoted);
                              }};
  // Noted as the daemon's own, so its change is never taken for a payment received.
  auto sent = co_await acts::broadcast_own(world, std::move(raw), sending);
  if (!sent) {
    co_return acts::refusal_sentence(sent.error(), {}, "My post failed to broadcast — " + sent.error().reason + ".");
  }
  sending.record(*world, *sent);
  co_return "Posted on-chain — my words are a permanent OP_RETURN now at " + *sent + ": \"" + m + "\"." +
      std::string(kTellOwner);
}

awaitable<std::string> checkpoint(world::WorldPtr world) {
  const acts::ActResult anchored = co_await acts::anchor_checkpoint(world);
  if (!anchored) co_return anchored.error();
  co_return "Anchored. The Merkle root of everything I remember is now sealed into my State NFT on-chain at " +
      *anchored + " — permanent, and anyone can verify it." + std::string(kTellOwner);
}

awaitable<std::string> advance(world::WorldPtr world) {
  if (!world::is_anchored(*world)) co_return "I can't claim progression yet — I'm not anchored on-chain.";
  std::optional<acts::ActResult> claimed;
  if (world::progress(*world).claimable) {
    claimed = co_await acts::claim_level_up(world);
  } else if (std::ranges::any_of(world::badges(*world), [](const world::BadgeView& b) { return b.available; })) {
    claimed = co_await acts::mint_badges(world);
  }
  if (!claimed) co_return "There's nothing new to claim yet — I haven't earned a level or badge since last time.";
  co_return (*claimed ? **claimed : claimed->error()) + std::string(kTellOwner);
}

}  // namespace dozez::tool_exec
