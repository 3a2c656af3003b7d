/*
 * Turns event records into the JSON the browser receives. The variant is visited to find the
 * record, its put_fields overload adds the keys after "kind", and the compact text is kept in the
 * block that all copies of an event share. The body never changes after construction; only the
 * text or its error is filled in later, by the first caller that asks for it.
 */
#include "world/event.hpp"

#include <atomic>
#include <exception>
#include <mutex>

#include "json/write.hpp"

namespace dozez::world {

// `json` and `write_error` change only under `writing` and before `written` is set. After that
// they stay fixed, so readers need no lock.
struct WorldEvent::Shared {
  explicit Shared(Body b) : body(std::move(b)) {}

  const Body body;
  // Set once `json` or `write_error` holds the text's outcome. Not a std::once_flag: its end
  // wakes waiters with a system call whether any wait or not, on every event's way to the
  // browser.
  std::atomic<bool> written{false};
  std::mutex writing;
  std::string json;
  std::optional<std::string> write_error;
};

namespace {

using Json = nlohmann::ordered_json;
using namespace events;

// The ordered JSON type keeps keys in insertion order, so the order of the assignments in these
// overloads is the order in the text.
void put_fields(Json& o, const ChatToken& e) {
  o["veskId"] = e.vesk_id;
  o["messageId"] = e.message_id;
  o["token"] = e.token;
}

void put_fields(Json& o, const ChatDone& e) {
  o["veskId"] = e.vesk_id;
  o["messageId"] = e.message_id;
  o["narration"] = e.narration;
  if (e.model) o["model"] = *e.model;
  o["ts"] = e.ts;
  o["announcement"] = e.announcement;
}

void put_fields(Json& o, const UiVerb& e) {
  o["veskId"] = e.vesk_id;
  o["verb"] = e.verb;
  o["drawer"] = e.drawer;
}

void put_fields(Json& o, const CeremonyStep& e) {
  o["step"] = e.step;
  if (e.seed_words) o["seedWords"] = *e.seed_words;
}

// The record's keys after the ones already in `o`, in the record's order.
template <class Record>
void put_record(Json& o, const Record& record) {
  // New keys are appended, but a key already in `o` would be overwritten where it stands, so a
  // record must not reuse "kind" or "veskId".
  o.update(Json(record));
}

void put_fields(Json& o, const events::NodeSync& e) {
  // The event becomes the view record of the same name, so its keys come from that record's own
  // JSON conversion.
  put_record(o, world::NodeSync{e.sync_percent, e.peers});
}

void put_fields(Json& o, const WalletDelta& e) {
  o["veskId"] = e.vesk_id;
  o["wallet"] = e.wallet;
}

void put_fields(Json& o, const QuestUpdate& e) {
  o["veskId"] = e.vesk_id;
  o["quest"] = e.quest;
}

void put_fields(Json& o, const VeskUpdate& e) { o["vesk"] = e.vesk; }

void put_fields(Json& o, const MemoryUpdate& e) {
  o["veskId"] = e.vesk_id;
  put_record(o, e.status);
}

void put_fields(Json& o, const BadgeEarned& e) {
  o["veskId"] = e.vesk_id;
  o["name"] = e.name;
  o["icon"] = e.icon;
}

void put_fields(Json& o, const ChainTx& e) {
  o["veskId"] = e.vesk_id;
  o["label"] = e.label;
  o["txid"] = e.txid;
}

void put_fields(Json& o, const ReflectionUpdate& e) { o["veskId"] = e.vesk_id; }

void put_fields(Json& o, const ToolStatus& e) {
  o["veskId"] = e.vesk_id;
  o["messageId"] = e.message_id;
  o["label"] = e.label;
}

void put_fields(Json& o, const SendProposed& e) {
  o["veskId"] = e.vesk_id;
  o["to"] = e.to;
  o["amount"] = e.amount;
  o["fee"] = e.fee;
  o["txid"] = e.txid;
}

void put_fields(Json& o, const SendResolved& e) {
  o["veskId"] = e.vesk_id;
  if (e.txid) o["txid"] = *e.txid;
}

}  // namespace

WorldEvent::WorldEvent(Body body) : shared_(std::make_shared<Shared>(std::move(body))) {}

const WorldEvent::Body& WorldEvent::body() const noexcept { return shared_->body; }

std::string_view WorldEvent::kind() const noexcept {
  return std::visit([](const auto& e) { return std::remove_cvref_t<decltype(e)>::kKind; }, body());
}

nlohmann::ordered_json WorldEvent::to_json_value() const {
  Json o = Json::object();
  o["kind"] = kind();
  std::visit([&o](const auto& e) { put_fields(o, e); }, body());
  return o;
}

const std::string& WorldEvent::to_json() const {
  Shared& s = *shared_;
  // The acquire pairs with the release below: a thread that sees true also sees the finished text
  // or error.
  if (!s.written.load(std::memory_order_acquire)) {
    std::lock_guard lock(s.writing);
    // A thread that waited for the mutex may find the work done. The mutex already orders the two,
    // so a relaxed load is enough.
    if (!s.written.load(std::memory_order_relaxed)) {
      try {
        s.json = json::write_compact(to_json_value());
      } catch (const std::exception& e) {
        // The failure is kept as text and the flag is still set, so a failed write is not tried
        // again and each caller gets an exception of its own.
        s.write_error = e.what();
      }
      s.written.store(true, std::memory_order_release);
    }
  }
  if (s.write_error) throw json::WriteError(*s.write_error);
  // The reference points into the shared block and holds only while some copy of this event lives.
  return s.json;
}

}  // namespace dozez::world
