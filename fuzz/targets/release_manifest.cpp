// The release manifest the self-update fetches (dozez::update::parse_manifest), its signature
// (signed_by over vesk's strict DER reader) and the archive address in it (secure_address). The
// whole input is read as a manifest, as a DER signature and as an address. Properties:
//  - nothing throws; a manifest that reads shows in the update status the daemon writes;
//  - its own signature never verifies under the maker's release key;
//  - DER round trips: a signature the strict reader takes is the one textbook encoding of its
//    r and s (minimal big-endian integers, a zero byte before a set top bit), each in [1, n-1];
//    and that encoding of any such r and s reads back to them;
//  - a manifest signed with the fuzz key verifies; changing a byte of the signature, the version,
//    the digest or the size makes it fail;
//  - an address secure_address takes is one libcurl reads as https, or as plain http to
//    127.0.0.1, localhost or [::1].
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "json/write.hpp"
#include "support/check.hpp"
#include "support/fixed_keys.hpp"
#include "text/text.hpp"
#include "update/manifest.hpp"
#include "update/release.hpp"
#include "vesk/bytes.hpp"
#include "vesk/crypto.hpp"
#include "vesk/hex.hpp"
#include "vesk/keys.hpp"

namespace {

namespace update = dozez::update;
using vesk::Bytes;

// The order n of secp256k1, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};

bool in_range(const std::uint8_t* scalar) {
  const bool zero = std::all_of(scalar, scalar + 32, [](std::uint8_t b) { return b == 0; });
  return !zero && std::lexicographical_compare(scalar, scalar + 32, kOrder.begin(), kOrder.end());
}

void put_integer(Bytes& out, const std::uint8_t* scalar) {
  std::size_t skip = 0;
  while (skip < 31 && scalar[skip] == 0) ++skip;
  const bool pad = (scalar[skip] & 0x80) != 0;
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(32 - skip + (pad ? 1 : 0)));
  if (pad) out.push_back(0);
  out.insert(out.end(), scalar + skip, scalar + 32);
}

// SEQUENCE { INTEGER r, INTEGER s }, written out by hand.
Bytes der_of(const vesk::ByteArray<64>& rs) {
  Bytes body;
  put_integer(body, rs.data());
  put_integer(body, rs.data() + 32);
  Bytes out(2 + body.size());
  out[0] = 0x30;
  out[1] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), out.begin() + 2);
  return out;
}

void check_der(vesk::ByteView der) {
  if (const auto rs = vesk::parse_der_signature(der)) {
    FUZZ_CHECK(in_range(rs->data()) && in_range(rs->data() + 32));
    const Bytes again = der_of(*rs);
    FUZZ_CHECK_MSG(std::equal(again.begin(), again.end(), der.begin(), der.end()), fuzz::hex_preview(der));
  }
  // The other way: any r and s in range, encoded, read back.
  if (der.size() >= 64) {
    vesk::ByteArray<64> rs;
    std::copy_n(der.begin(), 64, rs.begin());
    if (in_range(rs.data()) && in_range(rs.data() + 32)) {
      const auto back = vesk::parse_der_signature(der_of(rs));
      FUZZ_CHECK(back && *back == rs);
    }
  }
}

bool loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

void check_address(const std::string& url) {
  if (!update::secure_address(url)) return;
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // An address libcurl refuses is never fetched.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return;
  char* scheme = nullptr;
  char* host = nullptr;
  FUZZ_CHECK(curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK);
  const bool has_host = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  const std::string s = scheme, h = has_host ? host : "";
  curl_free(scheme);
  curl_free(host);
  FUZZ_CHECK_MSG(s == "https" || (s == "http" && loopback(h)), url + " goes to " + s + "://" + h);
}

void check_manifest(std::string_view text) {
  auto manifest = update::parse_manifest(text);
  if (!manifest) {
    FUZZ_CHECK(dozez::text::is_valid_utf8(manifest.error()));
    return;
  }
  update::UpdateInfo info;
  info.latest = manifest->version;
  info.notes = manifest->notes.value_or("");
  info.total_bytes = manifest->zip_bytes;
  (void)dozez::json::write_compact(info.to_json());
  check_address(manifest->zip_url);

  FUZZ_CHECK(!update::signed_by(*manifest, update::release_key()));
  const vesk::PublicKey fuzz_key = fuzz::signing_key().public_key();
  if (update::signed_by(*manifest, fuzz_key)) {
    const auto der = vesk::hex::decode(*manifest->zip_sig);
    FUZZ_CHECK(der && vesk::is_low_s_der(*der));
  }

  update::Manifest signed_one = *manifest;
  signed_one.zip_sig = update::sign(signed_one, fuzz::signing_key());
  FUZZ_CHECK(update::signed_by(signed_one, fuzz_key));
  const auto der = *vesk::hex::decode(*signed_one.zip_sig);
  check_der(der);
  const std::size_t at = text.size() % der.size();
  const std::uint8_t flip = static_cast<std::uint8_t>(1u << (text.size() % 8));
  Bytes broken = der;
  broken[at] ^= flip;
  update::Manifest changed = signed_one;
  changed.zip_sig = vesk::hex::encode(broken);
  FUZZ_CHECK(!update::signed_by(changed, fuzz_key));
  changed = signed_one;
  changed.version += "1";
  FUZZ_CHECK(!update::signed_by(changed, fuzz_key));
  changed = signed_one;
  changed.zip_sha256 += "0";
  FUZZ_CHECK(!update::signed_by(changed, fuzz_key));
  changed = signed_one;
  changed.zip_bytes ^= 1;
  FUZZ_CHECK(!update::signed_by(changed, fuzz_key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_manifest(text);
  check_der({data, size});
  check_address(std::string(text));
  return 0;
}
