#include "mining/loop.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <exception>
#include <limits>

#include <vesk/crypto.hpp>
#include <vesk/identity.hpp>

#include "json/read.hpp"
#include "mining/block.hpp"
#include "mining/pause.hpp"
#include "runtime/console.hpp"
#include "runtime/fatal.hpp"

namespace dozez::mining {

namespace {

using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kNonceSpace = std::uint64_t{1} << 32;

// The round's template fields, read in order; the first missing one fails the round.
struct Template {
  std::uint64_t height = 0;
  std::int32_t version = 0;
  std::string prev_text;
  Hash32 prev{};
  std::uint32_t bits = 0;
  Hash32 target{};
  std::uint32_t time = 0;
  std::uint64_t value = 0;
  std::vector<TemplateTx> txs;
};

const Json* field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member that is a non-negative integer, however the reader stored it.
std::optional<std::uint64_t> unsigned_field(const Json& object, const char* key) {
  const Json* value = field(object, key);
  return value == nullptr ? std::nullopt : dozez::json::non_negative_integer(*value);
}

std::expected<Template, std::string> read_template(const Json& result) {
  Template t;
  const auto height = unsigned_field(result, "height");
  if (!height) return std::unexpected("template: no height");
  t.height = *height;
  const Json* version = field(result, "version");
  if (version == nullptr || !version->is_number_integer() ||
      (version->is_number_unsigned() && version->get<std::uint64_t>() > std::uint64_t{INT64_MAX})) {
    return std::unexpected("template: no version");
  }
  const std::int64_t wide = version->is_number_unsigned() ? static_cast<std::int64_t>(version->get<std::uint64_t>())
                                                          : version->get<std::int64_t>();
  t.version = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide)));
  const Json* prev = field(result, "previousblockhash");
  if (prev == nullptr || !prev->is_string()) return std::unexpected("template: no prevhash");
  t.prev_text = prev->get<std::string>();
  const Json* bits = field(result, "bits");
  if (bits == nullptr || !bits->is_string()) return std::unexpected("template: no bits");
  const auto curtime = unsigned_field(result, "curtime");
  if (!curtime) return std::unexpected("template: no curtime");
  t.time = static_cast<std::uint32_t>(*curtime);
  const auto value = unsigned_field(result, "coinbasevalue");
  if (!value) return std::unexpected("template: no coinbasevalue");
  t.value = *value;
  if (const Json* txs = field(result, "transactions"); txs != nullptr && txs->is_array()) t.txs = template_txs(*txs);

  const auto parsed_bits = parse_bits(bits->get_ref<const std::string&>());
  if (!parsed_bits) return std::unexpected("bad bits");
  t.bits = *parsed_bits;
  t.target = bits_to_target(t.bits);
  const auto parsed_prev = parse_prev_hash(t.prev_text);
  if (!parsed_prev) return std::unexpected("bad prevhash");
  t.prev = *parsed_prev;
  return t;
}

bool round_over(const MinerState& miner, const std::stop_token& stop, Steady::time_point deadline) {
  return !miner.enabled.load() || Steady::now() > deadline || stop.stop_requested();
}

// Submits the found block; the round's error, or nothing when the node took it.
std::optional<std::string> submit_found(MinerState& miner, const Template& t, const Hash32& merkle,
                                        const vesk::Bytes& coinbase, std::uint32_t nonce) {
  const std::string block = serialize_block(t.version, t.prev, merkle, t.time, t.bits, nonce, coinbase, t.txs);
  if (auto judged = miner.submit(block); !judged) return judged.error();
  const std::string hash = block_hash_hex(header_bytes(t.version, t.prev, merkle, t.time, t.bits, nonce));
  miner.blocks_found.fetch_add(1);
  console::failure("⛏ MINED A BLOCK — height " + std::to_string(t.height) + " (" + std::to_string(t.value) +
                   " sats) — " + hash);
  miner.record_mined({t.height, hash, t.value});
  return std::nullopt;
}

}  // namespace

std::uint64_t batch_zero_bits(std::uint32_t best, std::uint32_t best2) {
  if (best != 0) return static_cast<std::uint64_t>(std::countl_zero(best));
  return 32 + static_cast<std::uint64_t>(std::countl_zero(best2));
}

double duty_sleep(double elapsed, double intensity) {
  if (intensity >= 0.999) return 0;
  const double wait = elapsed * (1.0 - intensity) / std::max(intensity, 0.05);
  return wait > 0 ? std::min(wait, kMaxDutySleep) : 0;
}

std::optional<std::string> run_round(MinerState& miner, const std::stop_token& stop) {
  // Asked by the back end between the pieces of a batch, and by the making of the context between
  // its steps: switching off ends the hashing there.
  const gpu::StopWord switched_off = [&] { return !miner.enabled.load() || stop.stop_requested(); };
  // Without a context nothing can mine: the switch goes off and the status says why.
  const auto made = miner.context(switched_off);
  if (!made) return std::nullopt;  // switched off while it was made
  if (!*made) return made->error();
  gpu::GpuContext* ctx = **made;
  const MinerServices& services = miner.services();
  if (!services.beneficiary) return "no Vesk to mine for";
  const auto who = services.beneficiary(beneficiary(services.data_dir));
  if (!who) return who.error();
  const std::string tag = miner_tag(who->name, who->id);
  const auto reward_script = vesk::identity::address_to_script(who->address);
  if (!reward_script) return "reward address won't decode";
  miner.publish_work(who->address, tag);
  const double intensity = static_cast<double>(miner.intensity_milli.load()) / 1000.0;

  const auto result = miner.node("getblocktemplate", Json::array({Json::object()}));
  if (!result) return result.error();
  const auto t = read_template(*result);
  if (!t) return t.error();


  const Steady::time_point deadline = Steady::now() + kTemplateLife;
  for (std::uint64_t extranonce = 0;; ) {
    if (round_over(miner, stop, deadline)) return std::nullopt;
    if (extranonce % 2 == 1) {
      const auto tip = miner.node("getbestblockhash", Json::array());
      // The tip check's own failure is ignored; a new tip ends the round for a fresh template.
      if (tip && !(tip->is_string() && tip->get_ref<const std::string&>() == t->prev_text)) return std::nullopt;
    }
    const vesk::Bytes coinbase = build_coinbase(t->height, t->value, extranonce, *reward_script, tag);
    const Hash32 txid = vesk::crypto::sha256d(coinbase).bytes();
    const Hash32 merkle = merkle_root(txid, t->txs);
    const HeaderWords words = header_words(t->version, t->prev, merkle, t->time, t->bits);
    const auto mid = midstate(words);
    const auto tail = header_tail(words);
    ++extranonce;

    for (std::uint64_t base = 0; base < kNonceSpace;) {
      if (round_over(miner, stop, deadline)) return std::nullopt;
      while (PAUSE.load(std::memory_order_acquire) > 0) {
        miner.sleep(kPauseWait);
        if (!miner.enabled.load() || stop.stop_requested()) return std::nullopt;
      }
      const Steady::time_point start = Steady::now();
      const gpu::BatchOutcome outcome =
          gpu::dispatch(*ctx, mid, tail, t->target, static_cast<std::uint32_t>(base), kBatchIters, switched_off);
      const double elapsed = std::max(1e-6, std::chrono::duration<double>(Steady::now() - start).count());

      miner.hashrate_milli.store(saturating_u64(static_cast<double>(outcome.hashes) / elapsed * intensity * 1000.0));
      miner.tickets.fetch_add(outcome.hashes);
      miner.session_tickets.fetch_add(outcome.hashes);
      miner.raise_best_bits(batch_zero_bits(outcome.best, outcome.best2));
      miner.save_stats_now();

      // A nonce found before the switch stopped the batch is a block all the same.
      if (outcome.found) return submit_found(miner, *t, merkle, coinbase, outcome.nonce);
      // What a stopped batch tried is no run of nonces to step over: the round ends, even when the
      // switch is already back on.
      if (outcome.stopped || switched_off()) return std::nullopt;
      if (const double wait = duty_sleep(elapsed, intensity); wait > 0) {
        miner.sleep(std::chrono::duration<double>(wait));
      }
      // The CPU back end's batches are smaller than the GPU's: step by what this one tried.
      base += std::max<std::uint64_t>(outcome.hashes, 1);
    }
  }
}

void run_loop(MinerState& miner, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (!miner.enabled.load()) {
      miner.hashrate_milli.store(0);
      try {
        miner.publish_round_status(std::nullopt);
      } catch (const std::exception&) {
        // the next cycle tries again
      }
      miner.sleep(kDisabledWait);
      continue;
    }
    std::optional<std::string> error;
    try {
      error = run_round(miner, stop);
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    // Switched off: the batch has ended, and with it the hashing.
    if (!miner.enabled.load()) miner.hashrate_milli.store(0);
    try {
      miner.publish_round_status(error);
    } catch (const std::exception&) {
      // the status stays as it was until the next round
    }
    if (error) miner.sleep(kBackOff);
  }
}

void run_loop() {
  MinerState* miner = nullptr;
  try {
    miner = &state();
  } catch (const runtime::FatalError& e) {
    console::failure(e.what());
    return;
  }
  std::stop_source never;
  run_loop(*miner, never.get_token());
}

}  // namespace dozez::mining
