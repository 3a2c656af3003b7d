#pragma once
// WorldEvent: one happening the browser is told about without asking, published on the
// daemon-wide broadcast channel and streamed by GET /v1/events. Each kind is a record of its
// own; the event is written as one compact JSON object whose first key is "kind", followed by
// the kind's keys in the order of its record below.
//
// An event is immutable and cheap to copy (every copy shares one body), and its JSON text is
// written at most once however many streams send it.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "runtime/broadcast.hpp"
#include "world/views.hpp"

namespace dozez::world {

namespace events {

// One piece of a reply being streamed (or of a line the Vesk says, paced out in pieces).
struct ChatToken {
  static constexpr std::string_view kKind = "chat.token";
  std::string vesk_id;
  std::string message_id;
  std::string token;
  friend bool operator==(const ChatToken&, const ChatToken&) = default;
};

// The reply or said line with that message id is complete.
struct ChatDone {
  static constexpr std::string_view kKind = "chat.done";
  std::string vesk_id;
  std::string message_id;
  bool narration = false;            // the birth watcher narrating its reading of the chain
  std::optional<std::string> model;  // the model that wrote the reply; the key is left out without one
  std::uint64_t ts = 0;              // Unix milliseconds
  bool announcement = false;         // a block announcer's line
  friend bool operator==(const ChatDone&, const ChatDone&) = default;
};

// The daemon asks the UI to act, e.g. verb "drawer.open" with drawer "vitals".
struct UiVerb {
  static constexpr std::string_view kKind = "ui.verb";
  std::string vesk_id;
  std::string verb;
  std::string drawer;
  friend bool operator==(const UiVerb&, const UiVerb&) = default;
};

// The birth ceremony moved to `step`. No vesk id.
struct CeremonyStep {
  static constexpr std::string_view kKind = "ceremony.step";
  std::string step;
  std::optional<std::vector<std::string>> seed_words;  // the key is left out without them
  friend bool operator==(const CeremonyStep&, const CeremonyStep&) = default;
};

// Chain sync progress and peer count as the birth watcher reads them. No vesk id.
struct NodeSync {
  static constexpr std::string_view kKind = "node.sync";
  double sync_percent = 0;  // written as null when not finite
  std::uint8_t peers = 0;
  friend bool operator==(const NodeSync&, const NodeSync&) = default;
};

struct WalletDelta {
  static constexpr std::string_view kKind = "wallet.delta";
  std::string vesk_id;
  WalletView wallet;
  friend bool operator==(const WalletDelta&, const WalletDelta&) = default;
};

// The genesis quest changed stage.
struct QuestUpdate {
  static constexpr std::string_view kKind = "quest.update";
  std::string vesk_id;
  QuestsView quest;
  friend bool operator==(const QuestUpdate&, const QuestUpdate&) = default;
};

// The Vesk's summary changed. No vesk id beside the summary's own.
struct VeskUpdate {
  static constexpr std::string_view kKind = "vesk.update";
  VeskSummary vesk;
  friend bool operator==(const VeskUpdate&, const VeskUpdate&) = default;
};

// An entry was appended to the memory log: the new summary, written as GET memory writes it.
struct MemoryUpdate {
  static constexpr std::string_view kKind = "memory.update";
  std::string vesk_id;
  MemoryStatus status;
  friend bool operator==(const MemoryUpdate&, const MemoryUpdate&) = default;
};

struct BadgeEarned {
  static constexpr std::string_view kKind = "badge.earned";
  std::string vesk_id;
  std::string name;
  std::string icon;
  friend bool operator==(const BadgeEarned&, const BadgeEarned&) = default;
};

// An own transaction was recorded, with its short label.
struct ChainTx {
  static constexpr std::string_view kKind = "chain.tx";
  std::string vesk_id;
  std::string label;
  std::string txid;
  friend bool operator==(const ChainTx&, const ChainTx&) = default;
};

// Reflection rewrote the self-portrait and the owner journal.
struct ReflectionUpdate {
  static constexpr std::string_view kKind = "reflection.update";
  std::string vesk_id;
  friend bool operator==(const ReflectionUpdate&, const ReflectionUpdate&) = default;
};

// A tool runs during the mind turn of `message_id`.
struct ToolStatus {
  static constexpr std::string_view kKind = "tool.status";
  std::string vesk_id;
  std::string message_id;
  std::string label;
  friend bool operator==(const ToolStatus&, const ToolStatus&) = default;
};

// A payment is held for the owner's approval. Satoshis.
struct SendProposed {
  static constexpr std::string_view kKind = "send.proposed";
  std::string vesk_id;
  std::string to;
  std::uint64_t amount = 0;
  std::uint64_t fee = 0;
  std::string txid;  // the held payment's, which an approval may name
  friend bool operator==(const SendProposed&, const SendProposed&) = default;
};

// A held payment was approved (with its transaction id) or rejected (the key is left out).
struct SendResolved {
  static constexpr std::string_view kKind = "send.resolved";
  std::string vesk_id;
  std::optional<std::string> txid;
  friend bool operator==(const SendResolved&, const SendResolved&) = default;
};

}  // namespace events

class WorldEvent {
 public:
  using Body = std::variant<events::ChatToken, events::ChatDone, events::UiVerb, events::CeremonyStep,
                            events::NodeSync, events::WalletDelta, events::QuestUpdate,
                            events::VeskUpdate, events::MemoryUpdate, events::BadgeEarned,
                            events::ChainTx, events::ReflectionUpdate, events::ToolStatus,
                            events::SendProposed, events::SendResolved>;

  // From any kind: WorldEvent e = events::ChainTx{id, "checkpoint", txid};
  template <class Kind>
    requires std::is_constructible_v<Body, Kind&&> &&
             (!std::is_same_v<std::remove_cvref_t<Kind>, WorldEvent>)
  WorldEvent(Kind&& kind) : WorldEvent(Body(std::forward<Kind>(kind))) {}
  explicit WorldEvent(Body body);

  const Body& body() const noexcept;
  // The kind's record, or null when the event is of another kind.
  template <class Kind>
  const Kind* get_if() const noexcept {
    return std::get_if<Kind>(&body());
  }

  // "chat.token", "vesk.update", ...
  std::string_view kind() const noexcept;

  // The JSON object: "kind" first, then the kind's keys.
  nlohmann::ordered_json to_json_value() const;
  // That object as compact text. Written on the first call and shared by every copy of this
  // event; throws json::WriteError (each time) when the event has no JSON form, e.g. a text
  // that is not valid UTF-8.
  const std::string& to_json() const;

  friend bool operator==(const WorldEvent& a, const WorldEvent& b) { return a.body() == b.body(); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The daemon-wide channel. A copy is another sending handle of the same channel.
using EventSender = runtime::Broadcast<WorldEvent>;
// One subscriber's end: sees every event sent after it subscribed, and skips the oldest ones
// when it falls more than the channel's capacity behind.
using EventReceiver = EventSender::Subscriber;

inline constexpr std::size_t kEventCapacity = 512;

}  // namespace dozez::world
