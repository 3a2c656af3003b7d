#include "world/inscriptions.hpp"

#include "text/text.hpp"

namespace dozez::world {

namespace {

constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // "…"

// head word + name + " " + id + ": " + the trimmed words, all within `cap` bytes. Words that do
// not fit end at the last whole word that leaves room for the ellipsis (inside the word when
// there is no earlier space), never inside a character.
std::string inscription(std::string_view head_word, std::size_t cap, std::string_view name,
                        std::string_view id, std::string_view words) {
  std::string text;
  text.append(head_word).append(name).append(" ").append(id).append(": ");
  const std::size_t room = text.size() < cap ? cap - text.size() : 0;
  if (words.size() <= room) {
    text += words;
  } else {
    std::string_view body = text::first_bytes(words, room > 3 ? room - 3 : 0);
    if (const auto space = body.rfind(' '); space != std::string_view::npos) body = body.substr(0, space);
    text += text::trim_white_space(body);  // the words were trimmed, so only the end can change
    text += kCutMark;
  }
  // Only a head longer than the cap gets here too long.
  return std::string(text::first_bytes(text, cap));
}

}  // namespace

std::string genesis_text(std::string_view name, std::string_view id, std::string_view first_words) {
  const std::string_view words = text::trim_white_space(first_words);
  if (words.empty()) return {};
  return inscription(kGenesisHead, kGenesisCap, name, id, words);
}

std::string tombstone_text(std::string_view name, std::string_view id, std::string_view last_words) {
  return inscription(kTombstoneHead, kTombstoneCap, name, id, text::trim_white_space(last_words));
}

}  // namespace dozez::world
