#pragma once
// Turning web pages into plain text for a mind to read. Pure and synchronous. The conversion is
// deliberately simple (strip scripts and styles, blank out tags, decode a few entities, fold white
// space): it is meant for reading, not rendering. Every helper runs in time linear in its input,
// whatever the page holds, and returns valid UTF-8 even for ill-formed input.
#include <cstddef>
#include <string>
#include <string_view>

namespace dozez::web {

// The readable text of an HTML fragment or page: script and style elements removed, each tag
// replaced by a blank, the common named entities and numeric character references decoded, white
// space trimmed at the ends and each inner run folded to one line feed (when it holds two or more
// line feeds) or one blank.
std::string html_to_text(std::string_view html);

// The text without every element of the tag `tag` (given in lower case): from "<tag" (any case,
// any longer tag name too) up to and including the next "</tag>". An element that is never closed
// takes the rest of the text with it.
std::string strip_element(std::string_view html, std::string_view tag);

// The readable text between the first ">" and the first `terminator` after it (or the end);
// empty when there is no ">".
std::string tag_inner_text(std::string_view html, std::string_view terminator);

struct Truncated {
  std::string text;
  bool cut = false;
};

// The text when it has at most n characters; otherwise a prefix of fewer than n characters that
// ends before the last white space preceding the n-th character (or just before the n-th
// character when there is none), with `cut` set. Never splits a character.
Truncated truncate_chars(std::string_view text, std::size_t n);

}  // namespace dozez::web
