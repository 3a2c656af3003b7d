#include "vault/key_bundle.hpp"

#include <string_view>

#include "json/read.hpp"
#include "json/write.hpp"

namespace dozez::vault {

namespace {

constexpr std::string_view kExpected = "struct KeyBundle";

// The parsed tree held the phrase and key in ordinary strings: overwrite them before they are
// freed.
void wipe(json::Value& v) {
  vesk::secure_wipe(v.text.data(), v.text.capacity());
  for (auto& item : v.items) wipe(item);
  for (auto& m : v.members) {
    vesk::secure_wipe(m.key.data(), m.key.capacity());
    wipe(m.value);
  }
}

struct WipeOnExit {
  json::Value& v;
  ~WipeOnExit() { wipe(v); }
};

std::string at(json::Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Never the content of a string: it may be the phrase.
std::string found(const json::Value& v) {
  using Kind = json::Value::Kind;
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Int:
    case Kind::UInt:
    case Kind::Float: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

std::expected<vesk::SecureString, std::string> field(const json::Value& v, std::string_view key) {
  if (v.kind != json::Value::Kind::String) {
    return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string, found " +
                           found(v) + at(v.end));
  }
  return vesk::SecureString(v.text.data(), v.text.size());
}

std::expected<KeyBundle, std::string> from_object(const json::Value& v) {
  const json::Value* phrase = nullptr;
  const json::Value* oracle = nullptr;
  for (const auto& m : v.members) {
    const json::Value** slot = m.key == "seed_phrase"      ? &phrase
                               : m.key == "oracle_key_hex" ? &oracle
                                                           : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return std::unexpected("duplicate field `" + m.key + "`" + at(m.key_end));
    *slot = &m.value;
  }
  if (phrase == nullptr) return std::unexpected("missing field `seed_phrase`" + at(v.end));
  if (oracle == nullptr) return std::unexpected("missing field `oracle_key_hex`" + at(v.end));
  KeyBundle out;
  auto p = field(*phrase, "seed_phrase");
  if (!p) return std::unexpected(std::move(p.error()));
  auto o = field(*oracle, "oracle_key_hex");
  if (!o) return std::unexpected(std::move(o.error()));
  out.seed_phrase = std::move(*p);
  out.oracle_key_hex = std::move(*o);
  return out;
}

std::expected<KeyBundle, std::string> from_array(const json::Value& v) {
  if (v.items.size() != 2) {
    return std::unexpected("invalid length " + std::to_string(v.items.size()) + ", expected " +
                           std::string(kExpected) + " with 2 elements" + at(v.end));
  }
  KeyBundle out;
  auto p = field(v.items[0], "seed_phrase");
  if (!p) return std::unexpected(std::move(p.error()));
  auto o = field(v.items[1], "oracle_key_hex");
  if (!o) return std::unexpected(std::move(o.error()));
  out.seed_phrase = std::move(*p);
  out.oracle_key_hex = std::move(*o);
  return out;
}

}  // namespace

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
  auto parsed =
      json::parse_strict({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!parsed) return std::unexpected(parsed.error().message);
  WipeOnExit wipe_tree{*parsed};
  switch (parsed->kind) {
    case json::Value::Kind::Object: return from_object(*parsed);
    case json::Value::Kind::Array: return from_array(*parsed);
    default:
      return std::unexpected("invalid type: expected " + std::string(kExpected) + ", found " +
                             found(*parsed) + at(parsed->end));
  }
}

}  // namespace dozez::vault
