// vesk::memory::decode_entry on the bytes of one record of a memory file. Properties:
//  - an entry that decodes encodes back to exactly the same bytes;
//  - an entry built from the fuzzer's bytes encodes and decodes to the same entry;
//  - verifying and opening a decoded entry never fails other than by a MemoryError, and an
//    entry that verifies opens to a plaintext matching its content hash.
#include "support/check.hpp"
#include "support/fixed_keys.hpp"
#include "vesk/crypto.hpp"
#include "vesk/memory.hpp"

namespace {

using vesk::ByteView;
using vesk::Bytes;
namespace memory = vesk::memory;

void check_decoded(ByteView raw) {
  const auto entry = memory::decode_entry(raw);
  if (!entry) {
    FUZZ_CHECK(entry.error().variant() == memory::MemoryError::Variant::Corrupt);
    return;
  }
  const Bytes encoded = memory::encode_entry(*entry);
  FUZZ_CHECK_MSG(encoded.size() == raw.size() && std::equal(encoded.begin(), encoded.end(), raw.begin()),
                 fuzz::hex_preview(raw));
  const auto header = memory::encode_header(entry->header);
  FUZZ_CHECK(std::equal(header.begin(), header.end(), raw.begin()));

  const memory::MemoryLog log{*entry};
  const auto verified = memory::verify_chain(log, fuzz::signing_key().public_key(), &fuzz::lane_keys());
  const auto opened = memory::open_entry(log, 0, fuzz::lane_keys());
  if (verified) {
    FUZZ_CHECK(opened.has_value());
    FUZZ_CHECK(vesk::crypto::sha256(*opened) == entry->header.content_hash);
  }
  FUZZ_CHECK(!memory::open_entry(log, 1, fuzz::lane_keys()));
  (void)memory::merkle_root(log);
}

void check_built(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  memory::MemoryEntry e;
  e.header.version = in.byte();
  e.header.sequence = in.integer<std::uint64_t>();
  e.header.time_ms = in.integer<std::uint64_t>();
  e.header.kind = *memory::kind_from_code(in.byte() % 7);
  e.header.lane = static_cast<memory::MemoryLane>(in.byte() % 2);
  in.fill<32>(e.header.prev_hash);
  in.fill<32>(e.header.content_hash);
  in.fill<32>(e.header.cipher_hash);
  in.fill<12>(e.body_nonce);
  e.ciphertext = in.bytes(200);
  in.fill<12>(e.key_nonce);
  e.wrapped_key = in.bytes(64);
  e.signature = in.bytes(80);
  const Bytes encoded = memory::encode_entry(e);
  const auto decoded = memory::decode_entry(encoded);
  FUZZ_CHECK(decoded && *decoded == e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_decoded(ByteView(data, size));
  check_built(data, size);
  return 0;
}
