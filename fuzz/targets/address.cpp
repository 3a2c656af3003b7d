// vesk::identity::address_to_script, address_scripthash and script_to_address on text typed by a person or a model.
// Properties:
//  - an accepted address gives one of the three scripts the library knows (P2PKH, P2SH, P2SH32);
//  - its script hash is the reversed SHA-256 of that script;
//  - the same hash written back as an address (default prefix) decodes to the same script, and
//    script_to_address gives that address;
//  - case and surrounding white space do not change the answer.
#include <algorithm>
#include <cctype>

#include "support/check.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/identity.hpp"

namespace {

using vesk::Bytes;
namespace identity = vesk::identity;

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto script = identity::address_to_script(text);
  const auto scripthash = identity::address_scripthash(text);
  FUZZ_CHECK(script.has_value() == scripthash.has_value());

  FUZZ_CHECK(identity::address_to_script(ascii_upper(text)) == script);
  FUZZ_CHECK(identity::address_to_script(" \t" + std::string(text) + "\n") == script);
  if (!script) return 0;

  const Bytes& s = *script;
  std::uint8_t version = 0;
  vesk::ByteView hash;
  if (s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 && s[24] == 0xac) {
    version = 0;
    hash = vesk::ByteView(s).subspan(3, 20);
  } else if (s.size() == 23 && s[0] == 0xa9 && s[1] == 0x14 && s[22] == 0x87) {
    version = 8;
    hash = vesk::ByteView(s).subspan(2, 20);
  } else if (s.size() == 35 && s[0] == 0xaa && s[1] == 0x20 && s[34] == 0x87) {
    version = 11;
    hash = vesk::ByteView(s).subspan(2, 32);
  } else {
    FUZZ_CHECK_MSG(false, "unexpected script " + fuzz::hex_preview(s));
  }

  auto digest = vesk::crypto::sha256(s).bytes();
  FUZZ_CHECK(scripthash->bytes() == digest);
  std::reverse(digest.begin(), digest.end());
  FUZZ_CHECK(scripthash->hex() == vesk::hex::encode(digest));

  const std::string written = identity::cashaddr_encode(identity::kDefaultPrefix, version, hash);
  FUZZ_CHECK(identity::address_to_script(written) == script);
  FUZZ_CHECK(identity::script_to_address(s) == written);
  return 0;
}
