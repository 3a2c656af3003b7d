#pragma once
// The keyword tables the owner turn answers from, and the matching over them. Pure: no World, no
// locks. Greetings, naming phrases and the intent tables match as substrings of the normalised
// line; consent, confirmation and reshape entries match whole words only, and a negation word
// vetoes consent and confirmation, so a refusal never starts a permanent act.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dozez::world {

// Entries keep their edge spaces and commas: the substring tables rely on them, and the
// whole-word match drops them.
inline constexpr std::array<std::string_view, 5> CONSENT_WORDS = {"yes", "anchor", "go ahead", "do it", "please do"};

inline constexpr std::array<std::string_view, 5> WALLET_WORDS = {"wallet", "balance", "money", "fund", "allowance"};

inline constexpr std::array<std::string_view, 3> MEMORY_WORDS = {"memory", "remember", "block"};

inline constexpr std::array<std::string_view, 4> SYNC_WORDS = {"sync", "node", "chain", "peer"};

inline constexpr std::array<std::string_view, 20> RESHAPE_MARKERS = {
    "but ",    "n't",    " not ",  " no ",    "no,",    "nope", "nah",     "change", "different", "actually",
    "instead", " more ", " less ", "reshape", "except", "wait", "hold on", "hmm",    "tweak",     "adjust",
};

inline constexpr std::array<std::string_view, 30> CONFIRM_PHRASES = {
    "yes",          "yeah",        "yep",        "yup",           "sure",
    "perfect",      "confirm",     "do it",      "go ahead",      "seal it",
    "lock it in",   "lock in",     "that works", "that's it",     "thats it",
    "that's right", "thats right", "carry it",   "make it yours", "sounds good",
    "i love it",    "love it",     "absolutely", "definitely",    "that's the one",
    "that's me",    "thats me",    "that's you", "thats you",     "it's perfect",
};

inline constexpr std::array<std::string_view, 33> GREETINGS = {
    "hello",
    "hi",
    "hey",
    "heya",
    "hiya",
    "yo",
    "sup",
    "hi there",
    "hey there",
    "hello there",
    "good morning",
    "good afternoon",
    "good evening",
    "greetings",
    "howdy",
    "what's up",
    "whats up",
    "wassup",
    "how are you",
    "who are you",
    "what are you",
    "what's your name",
    "whats your name",
    "do you have a name",
    "i don't know",
    "i dont know",
    "idk",
    "dunno",
    "not sure",
    "um",
    "uh",
    "hmm",
    "help",
};

// Tried in this order; the first that is followed by a usable name wins.
inline constexpr std::array<std::string_view, 17> NAMING_PHRASES = {
    "i name you",        "i'll name you",  "i will name you", "i name thee",    "your name is",  "your name shall be",
    "your name will be", "i'll call you",  "i will call you", "let's call you", "lets call you", "i'm naming you",
    "im naming you",     "let's name you", "lets name you",   "lock in",        "lock it in as",
};

// Words that turn a line into a refusal or a delay, besides any word ending in "n't".
inline constexpr std::array<std::string_view, 11> NEGATION_WORDS = {
    "no", "not", "nope", "nah", "never", "dont", "wait", "stop", "hold", "cancel", "later",
};

// ---- substring matching ----

// `text` without any of the ASCII characters `chars` at either end.
std::string_view strip_edges(std::string_view text, std::string_view chars);

// `text` without full stops, exclamation marks, question marks and spaces at either end.
std::string_view trim_greeting(std::string_view text);

// True when some entry occurs byte for byte anywhere in `text`.
bool contains_any(std::string_view text, std::span<const std::string_view> entries);

// True when `text` is `greeting`, or starts with it followed by one space or one comma.
bool greets(std::string_view text, std::string_view greeting);

// The owner line, as typed, opens with one of GREETINGS (matched on its lower-cased, trimmed
// and greeting-trimmed form).
bool is_greeting(std::string_view line);

enum class Intent { None, Wallet, Memory, Vitals };

// What a line asks about, from its lower-cased form: wallet words first, then memory words, then
// sync words.
Intent intent_of(std::string_view line);

// ---- whole words ----

// The line's words, lower-cased, with U+2019 and U+02BC read as the apostrophe U+0027. A word is
// a maximal run of letters, marks, decimal digits and apostrophes; everything else separates.
std::vector<std::string> words_of(std::string_view line);

// True when the entry's own words stand as consecutive words of `words`. The entry "n't" matches
// any word that ends in "n't". An entry without words matches nothing.
bool holds_entry(const std::vector<std::string>& words, std::string_view entry);

// True when some entry of the table is held.
bool holds_any(const std::vector<std::string>& words, std::span<const std::string_view> entries);

// True when a word is one of NEGATION_WORDS or ends in "n't".
bool holds_negation(const std::vector<std::string>& words);

// The line gives consent to the mint: a consent entry and no negation. Whether consent is heard
// at all (the genesis stage) is the caller's to check.
bool consents(std::string_view line);

enum class OriginAnswer { Seal, Reshape };

// The owner's answer to a pending name and draft: a reshape marker or a negation reshapes, a
// confirmation phrase then seals, anything else reshapes.
OriginAnswer confirms_origin(std::string_view line);

}  // namespace dozez::world
