// dozez::vault::KeyBundle::deserialize on the opened payload of keystore.vk, and the vault's
// hex decoding of the oracle key. Properties:
//  - a bundle that reads writes back to text that reads to the same bundle;
//  - a refusal is valid UTF-8 and never quotes a string of the payload (it may be the phrase),
//    as far as a quote can be told from the refusal's own wording;
//  - hex decoding into wiping memory (the oracle key's) accepts exactly the even-length hex
//    texts, and encoding gives them back in lower case.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "support/check.hpp"
#include "text/text.hpp"
#include "vault/key_bundle.hpp"
#include "vesk/hex.hpp"

namespace {

namespace json = dozez::json;
using dozez::vault::KeyBundle;

// The characters refusals are written in. A payload string made only of them could be spelt by
// the wording itself ("se` at line "), so only strings with some other character are looked for.
bool wording_could_spell(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view(" `:,_.-").find(c) != std::string_view::npos;
  });
}

// Every string of a parsed value that is long enough to be recognised in a message.
void strings_of(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_string() && v.get_ref<const std::string&>().size() >= 6) out.push_back(v.get<std::string>());
  if (v.is_structured()) {
    for (const auto& item : v) strings_of(item, out);
  }
}

void check_bundle(std::string_view text) {
  const auto bundle = KeyBundle::deserialize(vesk::as_bytes(text));
  if (bundle) {
    const auto written = bundle->serialize();
    FUZZ_CHECK(written.has_value());
    const auto again = KeyBundle::deserialize(vesk::as_bytes(std::string_view(*written)));
    FUZZ_CHECK(again && *again == *bundle);
    return;
  }
  const std::string& error = bundle.error();
  FUZZ_CHECK(dozez::text::is_valid_utf8(error));
  if (const auto parsed = json::parse_generic(text)) {
    std::vector<std::string> strings;
    strings_of(*parsed, strings);
    for (const auto& s : strings) {
      if (wording_could_spell(s)) continue;
      FUZZ_CHECK_MSG(error.find(s) == std::string::npos, error);
    }
  }
}

void check_hex(std::string_view text) {
  const auto bytes = vesk::hex::decode<vesk::SecureBytes>(text);
  const bool hex_text = text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
                          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                        });
  FUZZ_CHECK(bytes.has_value() == hex_text);
  if (!bytes) return;
  FUZZ_CHECK(bytes->size() * 2 == text.size());
  const auto again = vesk::hex::encode<vesk::SecureString>(*bytes);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(std::string_view(again) == lower);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_bundle(text);
  check_hex(text);
  return 0;
}
