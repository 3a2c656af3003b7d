// Events of every kind with their exact wire JSON, written out by hand.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "world/event.hpp"

namespace dozez::world::test {

// The name becomes the suffix of a parameterised test, so it must be unique and made of letters,
// digits and underscores only. The json is the expected text itself and must not be produced by
// the writer under test.
struct Sample {
  std::string name;
  WorldEvent event;
  std::string json;
};

// Builds a new list on each call. Every kind of event needs at least one entry, because a test
// compares the distinct kinds here with the number of alternatives in WorldEvent::Body; further
// entries of a kind cover its optional fields and edge values.
inline std::vector<Sample> samples() {
  using namespace events;
  const std::string txid(64, 'a');
  const std::string root = "5f" + std::string(62, '0');
  std::vector<Sample> s;
  s.push_back({"token", ChatToken{"v1", "m1", "Hello "},
               R"({"kind":"chat.token","veskId":"v1","messageId":"m1","token":"Hello "})"});
  s.push_back({"token_escapes", ChatToken{"v1", "m2", "line one\nline \"two\"\t\xE2\x9C\x93\x01"},
               R"({"kind":"chat.token","veskId":"v1","messageId":"m2","token":"line one\nline \"two\"\t)"
               "\xE2\x9C\x93"
               R"(\u0001"})"});
  s.push_back({"done_with_model", ChatDone{"v1", "m1", false, "llama3.1:8b", 1700000000123, true},
               R"({"kind":"chat.done","veskId":"v1","messageId":"m1","narration":false,"model":"llama3.1:8b","ts":1700000000123,"announcement":true})"});
  // A missing model drops its key altogether, while a zero ts and a false flag are still written.
  s.push_back({"done_without_model", ChatDone{"v1", "m3", true, std::nullopt, 0, false},
               R"({"kind":"chat.done","veskId":"v1","messageId":"m3","narration":true,"ts":0,"announcement":false})"});
  s.push_back({"ui_verb", UiVerb{"v1", "drawer.open", "vitals"},
               R"({"kind":"ui.verb","veskId":"v1","verb":"drawer.open","drawer":"vitals"})"});
  s.push_back({"ceremony_seed", CeremonyStep{"seed", std::vector<std::string>{"abandon", "ability"}},
               R"({"kind":"ceremony.step","step":"seed","seedWords":["abandon","ability"]})"});
  s.push_back({"ceremony_without_words", CeremonyStep{"birth", std::nullopt},
               R"({"kind":"ceremony.step","step":"birth"})"});
  s.push_back({"sync", events::NodeSync{99.5, 8}, R"({"kind":"node.sync","syncPercent":99.5,"peers":8})"});
  // A whole percentage keeps its decimal point: 100.0 and not 100.
  s.push_back({"sync_whole", events::NodeSync{100.0, 255}, R"({"kind":"node.sync","syncPercent":100.0,"peers":255})"});
  // JSON has no form for NaN or infinity, so both are written as null and the key stays.
  s.push_back({"sync_nan", events::NodeSync{std::nan(""), 0}, R"({"kind":"node.sync","syncPercent":null,"peers":0})"});
  s.push_back({"sync_infinite", events::NodeSync{std::numeric_limits<double>::infinity(), 3},
               R"({"kind":"node.sync","syncPercent":null,"peers":3})"});
  // The reserve is 2^64 - 1, the largest unsigned 64-bit value. It must come out digit for digit,
  // which a detour through a double would not allow.
  s.push_back({"wallet", WalletDelta{"v1", {"bitcoincash:qqexample", 150000, 18446744073709551615u}},
               R"({"kind":"wallet.delta","veskId":"v1","wallet":{"address":"bitcoincash:qqexample","operatingSats":150000,"reserveSats":18446744073709551615}})"});
  s.push_back({"quest", QuestUpdate{"v1", {"queued"}},
               R"({"kind":"quest.update","veskId":"v1","quest":{"mint":"queued"}})"});
  s.push_back({"vesk_full",
               VeskUpdate{{"v1", "Ember", "Kindled", 3, true, false, txid, "cd", "data:image/png;base64,AAAA"}},
               R"({"kind":"vesk.update","vesk":{"id":"v1","name":"Ember","tier":"Kindled","level":3,"anchored":true,"isNodeHost":false,"mintTxid":")" +
                   txid + R"(","category":"cd","avatarUrl":"data:image/png;base64,AAAA"}})"});
  // Here absent values are written as null, unlike the model of chat.done or the seed words, whose
  // keys are left out. The two forms must not be mixed up.
  s.push_back({"vesk_unnamed",
               VeskUpdate{{"v2", std::nullopt, "Newborn", 1, false, true, std::nullopt, std::nullopt, std::nullopt}},
               R"({"kind":"vesk.update","vesk":{"id":"v2","name":null,"tier":"Newborn","level":1,"anchored":false,"isNodeHost":true,"mintTxid":null,"category":null,"avatarUrl":null}})"});
  // With no blocks the root is still a full 64 digits, all zero, and only the anchor's txid is
  // null.
  s.push_back({"memory_never_anchored", MemoryUpdate{"v1", {0, std::string(64, '0'), std::nullopt, false}},
               R"({"kind":"memory.update","veskId":"v1","blocks":0,"merkleRoot":")" + std::string(64, '0') +
                   R"(","lastAnchorTxid":null,"anchoredUpToDate":false})"});
  s.push_back({"memory_anchored", MemoryUpdate{"v1", {7, root, txid, true}},
               R"({"kind":"memory.update","veskId":"v1","blocks":7,"merkleRoot":")" + root +
                   R"(","lastAnchorTxid":")" + txid + R"(","anchoredUpToDate":true})"});
  // The icon is one character of four UTF-8 bytes and goes out unescaped, so the literal is split
  // around it.
  s.push_back({"badge", BadgeEarned{"v1", "First Breath", "\xF0\x9F\x8C\xB1"},
               R"({"kind":"badge.earned","veskId":"v1","name":"First Breath","icon":")" "\xF0\x9F\x8C\xB1" R"("})"});
  s.push_back({"chain_tx", ChainTx{"v1", "checkpoint", txid},
               R"({"kind":"chain.tx","veskId":"v1","label":"checkpoint","txid":")" + txid + R"("})"});
  s.push_back({"reflection", ReflectionUpdate{"v1"}, R"({"kind":"reflection.update","veskId":"v1"})"});
  s.push_back({"tool", ToolStatus{"v1", "m4", "searching the web"},
               R"({"kind":"tool.status","veskId":"v1","messageId":"m4","label":"searching the web"})"});
  s.push_back({"send_proposed", SendProposed{"v1", "bitcoincash:qzpayee", 25000, 226, txid},
               R"({"kind":"send.proposed","veskId":"v1","to":"bitcoincash:qzpayee","amount":25000,"fee":226,"txid":")" + txid + R"("})"});
  s.push_back({"send_approved", SendResolved{"v1", txid},
               R"({"kind":"send.resolved","veskId":"v1","txid":")" + txid + R"("})"});
  // Approval and rejection share one kind; only the missing txid key marks the rejection, so it
  // must not be written as null.
  s.push_back({"send_rejected", SendResolved{"v1", std::nullopt}, R"({"kind":"send.resolved","veskId":"v1"})"});
  return s;
}

}  // namespace dozez::world::test
