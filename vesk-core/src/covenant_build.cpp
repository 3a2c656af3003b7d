// The covenant's transaction builders: genesis, checkpoint, level-up and melt.
#include <limits>

#include "vesk/covenant.hpp"
#include "vesk/identity.hpp"

namespace vesk::covenant {
namespace {

// Selectors that tell the covenant which spend this is: 0 for a checkpoint, 1 for a level-up, 5
// for a melt. Script encodes zero as 0x00 and the numbers 1 to 16 as 0x50 + n, so 5 is 0x55.
constexpr std::uint8_t kOp0 = 0x00;
constexpr std::uint8_t kOp1 = 0x51;
constexpr std::uint8_t kOp5 = 0x55;
constexpr std::uint8_t kOpReturn = 0x6a;
// The largest length that fits the two-byte prefix of OP_PUSHDATA2.
constexpr std::size_t kMaxPush = 0xFFFF;

const std::string kOutputsExceedInputs = "outputs exceed inputs";

// Satoshi sums never wrap: a sum past 64 bits is absent and refused by the caller.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  // max - b cannot wrap, whereas a + b could. With a = 2^64 - 1 and b = 1 the limit is 2^64 - 2,
  // so the sum is refused.
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

std::expected<std::uint64_t, std::string> check_totals(std::optional<std::uint64_t> inputs,
                                                       std::optional<std::uint64_t> outputs) {
  // An overflow on either side is reported with the same text as overspending.
  if (!inputs || !outputs) return std::unexpected(kOutputsExceedInputs);
  return check_fee(*inputs, *outputs);
}

// What every builder derives from the signing key.
struct Signer {
  // Held by reference, so a Signer must not outlive the caller's key; the builders keep theirs as
  // a local.
  const SecretKey& key;
  // Must stay declared before own_script: members are initialised in declaration order, and the
  // script is computed from this key.
  PublicKey public_key;
  Bytes own_script;  // P2PKH of the key's HASH160

  explicit Signer(const SecretKey& k)
      : key(k),
        public_key(k.public_key()),
        own_script(tx::p2pkh_script(identity::hash160(public_key.view()))) {}
};

tx::Transaction skeleton() {
  tx::Transaction t;
  t.version = tx::kDefaultVersion;
  t.lock_time = 0;
  return t;
}

void add_input(tx::Transaction& t, const tx::Outpoint& prevout) {
  // The unlocking script stays empty until the signing step. Inputs are signed by index, so the
  // order of these calls matters: the covenant coin goes in as 0 and a funding coin as 1.
  t.inputs.push_back({prevout, {}, tx::kDefaultSequence});
}

// Returns the error text, so an empty optional means success. The signature hash commits to the
// spent amount, so value must be exactly what the coin holds or the signature will not verify.
std::optional<std::string> sign_p2pkh(tx::Transaction& t, std::size_t index, const Signer& s,
                                      std::uint64_t value) {
  const tx::SpentOutput spent{s.own_script, value, std::nullopt};
  auto sig = tx::sign_input(s.key, tx::sighash(t, index, spent));
  if (!sig) return sig.error();
  t.inputs[index].script_sig = tx::p2pkh_unlock(*sig, s.public_key);
  return std::nullopt;
}

// Signs input 0 as the covenant input: `leading` pushes (the oracle signature of a level-up),
// the transaction signature, the public key, the selector opcode, the redeem script.
std::optional<std::string> sign_covenant(tx::Transaction& t, const Signer& s,
                                         const tx::TokenCoin& coin, ByteView redeem_script,
                                         std::optional<ByteView> leading, std::uint8_t selector) {
  // A push beyond 65,535 bytes has no encoding; refuse it rather than throw.
  for (ByteView push : {leading.value_or(ByteView{}), redeem_script}) {
    if (push.size() > kMaxPush) {
      return "signing failed: a push of " + std::to_string(push.size()) + " bytes exceeds 65535";
    }
  }
  // For a P2SH input the signature covers the redeem script, not the locking script that holds its
  // hash. The coin's token goes in too, being part of the spent output.
  const tx::SpentOutput spent{Bytes(redeem_script.begin(), redeem_script.end()), coin.value,
                              coin.token};
  auto sig = tx::sign_input(s.key, tx::sighash(t, 0, spent));
  if (!sig) return sig.error();

  Bytes script;
  // The 10 covers the push prefixes and the selector: at most 3 bytes each for the leading push
  // and the redeem script, 1 each for signature and key, and 1 for the selector make 9.
  script.reserve(leading.value_or(ByteView{}).size() + sig->size() + PublicKey::kSize +
                 redeem_script.size() + 10);
  // Pushed as given, even when empty, so the arguments keep their places.
  if (leading) tx::push_data(script, *leading);
  tx::push_data(script, *sig);
  tx::push_data(script, s.public_key.view());
  script.push_back(selector);
  // Has to be last: P2SH takes the top stack item as the script to run, which leaves the selector
  // as the topmost argument.
  tx::push_data(script, redeem_script);
  t.inputs[0].script_sig = std::move(script);
  return std::nullopt;
}

// Checkpoint and level-up share everything but the covenant input's unlocking script.
BuildResult build_update(const tx::TokenCoin& coin, ByteView redeem_script,
                         const StateCommitment& new_commitment, const SecretKey& key,
                         const tx::Coin& funding, std::uint64_t change,
                         std::optional<ByteView> oracle_signature, std::uint8_t selector) {
  const Signer s(key);
  tx::Transaction t = skeleton();
  add_input(t, coin.outpoint);
  add_input(t, funding.outpoint);

  // Starts from a copy of the spent token, so category and capability carry over and only the
  // commitment changes.
  tx::TokenData token = coin.token;
  const auto commitment = new_commitment.to_bytes();
  token.commitment.assign(commitment.begin(), commitment.end());
  // The State NFT returns to the same covenant with its value untouched, as output 0 matching
  // input 0.
  t.outputs.push_back({coin.value, std::move(token), locking_script(redeem_script)});
  t.outputs.push_back({change, std::nullopt, s.own_script});

  // The coin's value stands on both sides and cancels out, so funding alone pays: funding of 5000
  // with change of 4600 is a fee of 400, whatever the covenant holds.
  if (auto fee = check_totals(add(coin.value, funding.value), add(coin.value, change)); !fee) {
    return std::unexpected(fee.error());
  }
  if (auto err = sign_covenant(t, s, coin, redeem_script, oracle_signature, selector)) {
    return std::unexpected(*err);
  }
  if (auto err = sign_p2pkh(t, 1, s, funding.value)) return std::unexpected(*err);
  return tx::FinalTransaction(std::move(t));
}

// A null funding means the covenant coin pays the fee out of its own value: a coin of 2000 with a
// payout of 1500 leaves 500. With funding, both values count as input.
BuildResult build_melt_impl(const tx::TokenCoin& coin, ByteView redeem_script, const SecretKey& key,
                            const tx::Coin* funding, std::uint64_t payout) {
  const Signer s(key);
  tx::Transaction t = skeleton();
  add_input(t, coin.outpoint);
  if (funding) add_input(t, funding->outpoint);
  // The only output carries no token: the State NFT is burned.
  t.outputs.push_back({payout, std::nullopt, s.own_script});

  const auto inputs = funding ? add(coin.value, funding->value) : coin.value;
  if (auto fee = check_totals(inputs, payout); !fee) return std::unexpected(fee.error());
  if (auto err = sign_covenant(t, s, coin, redeem_script, std::nullopt, kOp5)) {
    return std::unexpected(*err);
  }
  if (funding) {
    if (auto err = sign_p2pkh(t, 1, s, funding->value)) return std::unexpected(*err);
  }
  return tx::FinalTransaction(std::move(t));
}

}  // namespace

std::expected<std::uint64_t, std::string> check_fee(std::uint64_t input_total,
                                                    std::uint64_t output_total) {
  // Tested before subtracting, since an unsigned difference would otherwise wrap into a huge fee.
  if (output_total > input_total) return std::unexpected(kOutputsExceedInputs);
  const std::uint64_t fee = input_total - output_total;
  // The upper bound also stops a transaction whose change was set far too low, as the missing
  // amount would all go to the miner.
  if (fee == 0 || fee > kMaxFee) {
    return std::unexpected("fee " + std::to_string(fee) +
                           " outside sane band (1..=" + std::to_string(kMaxFee) + ")");
  }
  return fee;
}

// Unlike the other builders, this one is given the fee and works out the change itself.
BuildResult build_genesis(const tx::Coin& funding, const SecretKey& key,
                          const StateCommitment& commitment, std::uint64_t reserve,
                          ByteView inscription, const ByteArray<32>& op_return_value,
                          ByteView redeem_script, std::uint64_t fee) {
  // CashTokens takes a new category from the outpoint input 0 spends, and only from index 0.
  if (funding.outpoint.vout != 0) {
    return std::unexpected(
        std::string("genesis must spend an outpoint with index 0 (token category rule)"));
  }
  if (inscription.size() > kMaxPush) {
    return std::unexpected("inscription of " + std::to_string(inscription.size()) +
                           " bytes exceeds 65535");
  }
  const Signer s(key);
  tx::Transaction t = skeleton();

  tx::TokenData nft;
  nft.category = funding.outpoint.txid;
  // Mutable lets a later spend recreate the NFT with a new commitment, which checkpoint and
  // level-up depend on; an NFT without a capability could not change it.
  nft.capability = tx::NftCapability::Mutable;
  const auto bytes = commitment.to_bytes();
  nft.commitment.assign(bytes.begin(), bytes.end());
  t.outputs.push_back({reserve, std::move(nft), locking_script(redeem_script)});

  Bytes memo{kOpReturn};
  // An empty inscription is left out altogether, so the 32-byte value is either the first push
  // after OP_RETURN or the second.
  if (!inscription.empty()) tx::push_data(memo, inscription);
  tx::push_data(memo, op_return_value);
  t.outputs.push_back({0, std::nullopt, std::move(memo)});

  // Compared by subtraction, so reserve + fee cannot wrap into a small sum.
  if (funding.value < reserve || funding.value - reserve < fee) {
    return std::unexpected(std::string("funding UTXO too small for reserve + fee"));
  }
  const std::uint64_t change = funding.value - reserve - fee;
  std::uint64_t outputs_total = reserve;
  // Change of kDustLimit or less gets no output and goes to the miner. With funding 1700, reserve
  // 1000 and fee 400, the change is 300; if that is within the limit, the fee really paid is 700.
  if (change > kDustLimit) {
    t.outputs.push_back({change, std::nullopt, s.own_script});
    outputs_total += change;
  }
  add_input(t, funding.outpoint);

  // Checks the fee actually paid, which may exceed the requested one by the dropped change. A
  // requested fee of 0 passes only if such a remainder makes up for it.
  if (auto paid = check_fee(funding.value, outputs_total); !paid) {
    return std::unexpected(paid.error());
  }
  // Comes after the last output and input are added, because the signature hash is taken over the
  // transaction as it stands.
  if (auto err = sign_p2pkh(t, 0, s, funding.value)) return std::unexpected(*err);
  return tx::FinalTransaction(std::move(t));
}

BuildResult build_checkpoint(const tx::TokenCoin& covenant_coin, ByteView redeem_script,
                             const StateCommitment& new_commitment, const SecretKey& key,
                             const tx::Coin& funding, std::uint64_t change) {
  return build_update(covenant_coin, redeem_script, new_commitment, key, funding, change,
                      std::nullopt, kOp0);
}

BuildResult build_level_up(const tx::TokenCoin& covenant_coin, ByteView redeem_script,
                           const StateCommitment& new_commitment, const SecretKey& key,
                           const tx::Coin& funding, std::uint64_t change,
                           ByteView oracle_signature) {
  // The signature is pushed as given and not verified here. Even an empty view counts as present,
  // unlike the nullopt of a checkpoint, so the push is still made.
  return build_update(covenant_coin, redeem_script, new_commitment, key, funding, change,
                      oracle_signature, kOp1);
}

BuildResult build_melt(const tx::TokenCoin& covenant_coin, ByteView redeem_script,
                       const SecretKey& key, std::uint64_t payout) {
  return build_melt_impl(covenant_coin, redeem_script, key, nullptr, payout);
}

BuildResult build_melt_funded(const tx::TokenCoin& covenant_coin, ByteView redeem_script,
                              const SecretKey& key, const tx::Coin& funding, std::uint64_t payout) {
  // The pointer is used only during the call, so the caller's coin need not live longer.
  return build_melt_impl(covenant_coin, redeem_script, key, &funding, payout);
}

}  // namespace vesk::covenant
