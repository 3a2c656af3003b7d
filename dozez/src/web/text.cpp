#include "web/text.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "text/text.hpp"

namespace dozez::web {

namespace {

// Helpers below work on valid UTF-8 only; the public functions repair their input first.

std::string strip_valid(std::string_view html, std::string_view tag) {
  const std::string lower = text::ascii_lower(html);
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  for (;;) {
    const auto start = lower.find(open, pos);
    if (start == std::string::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, start - pos));
    const auto end = lower.find(close, start);
    if (end == std::string::npos) break;
    pos = end + close.size();
  }
  return out;
}

// Every tag becomes one blank, and so does a stray ">"; an unclosed "<" ends the text.
std::string blank_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t special = pos;
    while (special < s.size() && s[special] != '<' && s[special] != '>') ++special;
    if (special == s.size()) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, special - pos));
    out += ' ';
    if (s[special] == '>') {
      pos = special + 1;
      continue;
    }
    const auto end = s.find('>', special + 1);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// The named entities, each replaced everywhere, one after another in this order (so "&amp;lt;"
// ends as "<"). Done in one pass with the same result: the patterns start with their only "&" and
// end with their only ";", and no replacement but the first holds "&", so the only match a pass
// can create is a later pattern starting at the "&" that "&amp;" left.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kNamedEntities{{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#39;", "'"},
    {"&#x27;", "'"},
    {"&nbsp;", " "},
    {"&mdash;", "\u2014"},
    {"&ndash;", "\u2013"},
    {"&hellip;", "\u2026"},
    {"&rsquo;", "\u2019"},
    {"&lsquo;", "\u2018"},
    {"&ldquo;", "\u201C"},
    {"&rdquo;", "\u201D"},
}};

// The entity after "&amp;" (from 1) or any entity (from 0) whose text after "&" starts `s`.
const std::pair<std::string_view, std::string_view>* entity_after_ampersand(std::string_view s, std::size_t from) {
  // Every pattern continues with one of these; most "&" in a hostile page are followed by none.
  if (s.empty() || std::string_view("algq#nmhr").find(s.front()) == std::string_view::npos) return nullptr;
  for (std::size_t k = from; k < kNamedEntities.size(); ++k) {
    if (s.starts_with(kNamedEntities[k].first.substr(1))) return &kNamedEntities[k];
  }
  return nullptr;
}

std::string replace_named_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const auto amp = s.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(pos, amp - pos));
    const auto* entity = entity_after_ampersand(s.substr(amp + 1), 0);
    std::size_t next = entity != nullptr ? amp + entity->first.size() : amp + 1;
    if (entity == &kNamedEntities[0]) {
      // The "&" that "&amp;" leaves may begin a later entity.
      if (const auto* then = entity_after_ampersand(s.substr(next), 1)) {
        entity = then;
        next += then->first.size() - 1;
      }
    }
    out.append(entity != nullptr ? entity->second : std::string_view("&"));
    pos = next;
  }
  out.append(s.substr(pos));
  return out;
}

// The number of a reference body: "x"/"X" and hexadecimal digits, or decimal digits, either with
// one optional "+"; nothing when it does not read as an unsigned 32-bit number.
std::optional<std::uint32_t> read_reference_number(std::string_view body) {
  std::uint64_t radix = 10;
  if (!body.empty() && (body.front() == 'x' || body.front() == 'X')) {
    radix = 16;
    body.remove_prefix(1);
  }
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : body) {
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint64_t>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;  // stops at the first bad character, so a long body costs little
    }
    value = value * radix + digit;
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_scalar_value(std::uint32_t v) { return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF); }

// Numeric references. The rule is "take the first '&#' of the whole text, decode it or turn its
// '&#' into '#', start over from the beginning", which done literally is quadratic. This gives the
// same text in one pass: `out` is the finished part and holds no "&#" except possibly at its very
// end, where a decoded "&" or "#" (or the "#" left by a failed reference) may have formed a new
// reference with what precedes or follows it; the input is read strictly forwards.
std::string decode_numeric_references(std::string_view in) {
  if (in.find("&#") == std::string_view::npos) return std::string(in);
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  // The first ';' at or after the current body start; body starts never move backwards, so one
  // search serves every reference up to that ';'.
  std::size_t semi = in.find(';');
  for (;;) {
    std::size_t from_out;  // bytes of the "&#" that sit at the end of `out`
    std::size_t body;      // where the body starts in the input
    if (out.ends_with("&#")) {
      from_out = 2;
      body = pos;
    } else if (out.ends_with('&') && pos < in.size() && in[pos] == '#') {
      from_out = 1;
      body = pos + 1;
    } else {
      const auto at = in.find("&#", pos);
      if (at == std::string_view::npos) break;
      out.append(in.substr(pos, at - pos));
      from_out = 0;
      body = at + 2;
    }
    if (semi != std::string_view::npos && semi < body) semi = in.find(';', body);
    if (semi == std::string_view::npos) {
      // No ';' anywhere after: this and every later reference stay as they are.
      if (from_out == 0) pos = body - 2;
      break;
    }
    out.resize(out.size() - from_out);
    const auto number = read_reference_number(in.substr(body, semi - body));
    if (number && is_scalar_value(*number)) {
      text::append_utf8(out, static_cast<char32_t>(*number));
      pos = semi + 1;
    } else {
      out += '#';
      pos = body;
    }
  }
  out.append(in.substr(pos));
  return out;
}

// Trims white space at both ends and folds each inner run into "\n" (two or more line feeds in
// it) or " ".
std::string fold_white_space(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  std::size_t line_feeds = 0;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b > 0x20 && b < 0x80) {  // the common case: a visible ASCII character
      if (in_run) out += line_feeds >= 2 ? '\n' : ' ';
      in_run = false;
      line_feeds = 0;
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const text::Char c = b < 0x80 ? text::Char{b, 1} : text::decode(s, i);
    if (text::is_white_space(c.value)) {
      if (!out.empty()) in_run = true;  // leading white space is dropped
      if (c.value == U'\n') ++line_feeds;
    } else {
      if (in_run) out += line_feeds >= 2 ? '\n' : ' ';
      in_run = false;
      line_feeds = 0;
      out.append(s.substr(i, c.length));
    }
    i += c.length;
  }
  return out;  // a trailing run was never written
}

std::string html_to_text_valid(std::string_view html) {
  std::string text = strip_valid(html, "script");
  text = strip_valid(text, "style");
  text = blank_tags(text);
  text = replace_named_entities(text);
  text = decode_numeric_references(text);
  return fold_white_space(text);
}

}  // namespace

std::string strip_element(std::string_view html, std::string_view tag) {
  if (!text::is_valid_utf8(html)) return strip_valid(text::repair_utf8(html), tag);
  return strip_valid(html, tag);
}

std::string html_to_text(std::string_view html) {
  if (!text::is_valid_utf8(html)) return html_to_text_valid(text::repair_utf8(html));
  return html_to_text_valid(html);
}

std::string tag_inner_text(std::string_view html, std::string_view terminator) {
  const auto gt = html.find('>');
  if (gt == std::string_view::npos) return {};
  std::string_view inner = html.substr(gt + 1);
  inner = inner.substr(0, inner.find(terminator));
  return html_to_text(inner);
}

Truncated truncate_chars(std::string_view input, std::size_t n) {
  const std::string valid = text::repair_utf8(input);
  // b: where the n-th character begins; counted only as far as needed.
  std::size_t count = 0;
  std::size_t b = std::string::npos;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (text::is_continuation(valid[i])) continue;
    ++count;
    if (count == n) b = i;
    if (count > n) break;
  }
  if (count <= n) return {valid, false};
  if (n == 0 || b == 0) return {{}, true};
  // The last white space character that starts before b.
  std::size_t i = b;
  while (i > 0) {
    do {
      --i;
    } while (i > 0 && text::is_continuation(valid[i]));
    if (text::is_white_space(text::decode(valid, i).value)) return {i == 0 ? std::string() : valid.substr(0, i), true};
  }
  return {valid.substr(0, b), true};
}

}  // namespace dozez::web
