#include "vault/key_bundle.hpp"

#include <string_view>

#include "json/record.hpp"
#include "json/write.hpp"

namespace dozez::vault {

std::expected<vesk::SecureString, std::string> KeyBundle::serialize() const {
  // Room for the worst case (every byte escaped as \u00XX) so the buffer never moves and leaves
  // a stray copy behind; it is wiped before it goes.
  std::string buf;
  buf.reserve(64 + 6 * (seed_phrase.size() + oracle_key_hex.size()));
  struct Wipe {
    std::string& s;
    ~Wipe() { vesk::secure_wipe(s.data(), s.capacity()); }
  } wipe_buf{buf};
  try {
    buf += R"({"seed_phrase":)";
    json::append_quoted(buf, seed_phrase.view());
    buf += R"(,"oracle_key_hex":)";
    json::append_quoted(buf, oracle_key_hex.view());
    buf += '}';
  } catch (const json::WriteError& e) {
    return std::unexpected(e.what());
  }
  return vesk::SecureString(buf.data(), buf.size());
}

std::expected<KeyBundle, std::string> KeyBundle::deserialize(vesk::ByteView bytes) {
  auto bundle = json::read<KeyBundle>({reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                      {json::Extent::whole_text, /*array_form=*/true});
  if (!bundle) return std::unexpected(std::move(bundle.error().message));
  return std::move(*bundle);
}

}  // namespace dozez::vault
