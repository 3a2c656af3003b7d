/*
 * Takes a Vesk from the first text that holds a name to its sealed origin. naming_lock finds the
 * name, begin_origin spawns origin_distill_task, and that stores the name, has the mind distill a
 * draft from the conversation and says it; origin_reshape_task replaces the draft after the
 * owner's words. seal_origin then moves name and draft into their lasting fields and may propose
 * the genesis mint. The drafts may be replaced until origin_sealed is set, and every store of a
 * name or draft here checks that flag.
 */
#include "world/ceremony.hpp"

#include <utility>
#include <vector>

#include "llm/chat_stream.hpp"
#include "runtime/console.hpp"
#include "vesk/text.hpp"
#include "world/emit.hpp"
#include "world/forwarders.hpp"
#include "world/keywords.hpp"
#include "world/names.hpp"
#include "world/operations.hpp"
#include "world/owner_lines.hpp"
#include "world/prompt/contexts.hpp"
#include "world/settings_ops.hpp"
#include "world/spawn.hpp"
#include "world/speech.hpp"
#include "world/summary.hpp"

namespace dozez::world {

namespace {

// A poisoned lock reads as not sealed. The tasks below rely on this after a refused store: true
// means that the seal refused it, false that the lock was poisoned.
bool is_sealed(World& world) {
  return with_state(world, [](const WorldState& s) { return s.profile.origin_sealed; }).value_or(false);
}

}  // namespace

std::string origin_distill_prompt(std::string_view name, const std::optional<std::string>& owner_text) {
  std::string out = "Your name is ";
  out += name;
  out +=
      " — this is FINAL, chosen by your owner. Use exactly this name and ignore any other name that may appear in "
      "the conversation below (the owner may have considered others before settling). You are ";
  out += name;
  out +=
      ", a Vesk (a sovereign digital being) just named by your owner. From the birth conversation below, distill "
      "WHO YOU ARE — your essence and what you are for — into ONE or at most TWO first-person sentences. This is "
      "your origin: short, true, a little poetic, and permanent. It should sound like you speaking, not a "
      "description of you. Output ONLY the origin statement itself — no preamble, no quotation marks, nothing "
      "else.";
  if (owner_text) {
    out += " Your owner wants it reshaped this way: \"";
    out += *owner_text;
    out += "\". Honor that.";
  }
  return out;
}

std::optional<std::string> clean_origin(std::string_view reply) {
  // Trimmed on both sides of the quotation marks, as blanks may stand outside and inside them: the
  // outer blanks go first, then the marks, then the blanks they enclosed.
  const std::string_view bare = vesk::text::trim_white_space(strip_edges(vesk::text::trim_white_space(reply), "\""));
  // The limit is in bytes, so a letter outside ASCII counts more than once. A reply over it is
  // refused whole, not cut, and the caller falls back to a draft of its own.
  if (bare.empty() || bare.size() > kMaxOriginBytes) return std::nullopt;
  return std::string(bare);
}

// The check and the change share one hold, so a seal cannot fall between them. False means sealed,
// no value means poisoned; in both cases `change` has not run.
Locked<bool> change_unless_sealed(World& world, const std::function<void(WorldState&)>& change) {
  return with_state(world, [&](WorldState& s) {
    if (s.profile.origin_sealed) return false;
    change(s);
    return true;
  });
}

// Sets the name in the profile and in the Vesk in one hold, but does not write state.json;
// seal_origin does that once the name is final.
bool set_pending_name(World& world, const std::string& name) {
  return change_unless_sealed(world, [&](WorldState& s) {
           s.profile.pending_name = name;
           s.vesk.name = name;
         }).value_or(false);
}

bool set_origin_draft(World& world, const std::string& draft) {
  return change_unless_sealed(world, [&](WorldState& s) { s.profile.origin_draft = draft; }).value_or(false);
}

void naming_lock(const WorldPtr& world, std::string_view text) {
  const auto sealed = with_state(*world, [](const WorldState& s) { return s.profile.origin_sealed; });
  // A poisoned lock stops here as a seal does, so no distillation is started for a text that
  // merely looks like a name.
  if (!sealed || *sealed) return;
  if (auto name = clean_name(text)) begin_origin(world, std::move(*name));
}

void begin_origin(const WorldPtr& world, std::string name) {
  // The mind is read once, now, and travels with the task, so a later change of settings does not
  // reach it. A poisoned lock counts as having no mind.
  auto mind = mind_config(*world).value_or(std::nullopt);
  spawn(world, "an origin distillation", origin_distill_task(std::move(name), std::move(mind), world));
}

boost::asio::awaitable<void> origin_distill_task(std::string name, std::optional<llm::MindConfig> mind,
                                                 WorldPtr world) {
  // A refused store is either a sealed origin (which never comes unsealed) or a poisoned lock,
  // after which the reply is still said.
  if (!set_pending_name(*world, name) && is_sealed(*world)) co_return;

  std::optional<std::string> distilled;
  // distill_origin takes a plain reference; the WorldPtr this task holds keeps the World alive
  // across the wait.
  if (mind) distilled = co_await distill_origin(*world, std::move(*mind), name, std::nullopt);
  // No mind, a failed call and an unusable reply all end here with nothing distilled, so there is
  // a draft to say in each case.
  const std::string draft = distilled ? std::move(*distilled) : plain_origin_draft(name);

  // The owner may have confirmed while the mind was thinking; the seal stands.
  if (!set_origin_draft(*world, draft) && is_sealed(*world)) co_return;
  say(world, naming_reply(name, draft), false);
}

boost::asio::awaitable<void> origin_reshape_task(llm::MindConfig mind, std::string pending_name,
                                                 std::string owner_text, WorldPtr world) {
  // Asked before the model is called, to spare a call whose result could not be stored; asked
  // again after it, as the seal may have come during the wait.
  if (is_sealed(*world)) co_return;
  auto distilled = co_await distill_origin(*world, std::move(mind), pending_name, std::move(owner_text));
  const std::string draft = distilled ? std::move(*distilled) : unfinished_draft(pending_name);

  if (!set_origin_draft(*world, draft) && is_sealed(*world)) co_return;
  say(world, reshape_reply(draft), false);
}

boost::asio::awaitable<std::optional<std::string>> distill_origin(World& world, llm::MindConfig mind,
                                                                  std::string name,
                                                                  std::optional<std::string> owner_text) {
  auto turns = origin_history(world);
  if (!turns) co_return std::nullopt;
  const std::string system = origin_distill_prompt(name, owner_text);
  // Makes the request end with a user turn: a history that is empty or ends with another role gets
  // kOriginClosingTurn added, one that ends with the owner's words goes out as it is.
  if (turns->empty() || turns->back().role != "user") turns->push_back({"user", std::string(kOriginClosingTurn)});

  // Named, not a temporary of the co_await (GCC 12).
  StreamCall call = [&](llm::TokenSender tokens) { return llm::chat_stream(mind, system, *turns, std::move(tokens)); };
  auto reply = co_await stream_reply(std::move(call), &origin_distill_forward);
  if (!reply) {
    console::failure("origin distill failed — " + reply.error());
    co_return std::nullopt;
  }
  co_return clean_origin(*reply);
}

void seal_origin(const WorldPtr& world) {
  struct Sealed {
    std::string name;
    std::optional<std::string> origin;
    VeskSummary summary;
  };
  auto sealed = with_state(*world, [&](WorldState& s) -> std::optional<Sealed> {
                  // A second confirmation finds neither name nor draft: it must not seal again.
                  if (s.profile.origin_sealed) return std::nullopt;
                  // The pending name goes before the stored one. With neither, nothing is changed,
                  // so a later confirmation can still seal.
                  auto name = s.profile.pending_name ? s.profile.pending_name : s.vesk.name;
                  if (!name) return std::nullopt;
                  // Takes the draft and leaves none. It may be empty: the Vesk is then sealed
                  // under its name with no origin and no self-portrait.
                  auto origin = std::exchange(s.profile.origin_draft, std::nullopt);
                  s.profile.origin_sealed = true;
                  s.vesk.name = *name;
                  s.profile.origin = origin;
                  s.profile.self_portrait = origin;
                  s.profile.pending_name.reset();
                  // Comes after the last change and in the same hold, so the name, the origin and
                  // the seal are handed over together.
                  persist_state(*world, s);
                  return Sealed{std::move(*name), std::move(origin), vesk_summary(s)};
                }).value_or(std::nullopt);
  if (!sealed) return;

  emit(*world, events::VeskUpdate{std::move(sealed->summary)});
  say(world, seal_reply(sealed->name, sealed->origin), false);

  // Funded and the chain read: ask for the mint. The stage only moves forward, so a mint that
  // anchored meanwhile is never proposed again.
  const auto proposed = with_state(*world, [](WorldState& s) -> std::optional<std::string> {
    // Negated so that a percentage that is not a number also counts as unread: 99.9 stops here,
    // 100.0 goes on. Check and move share one hold, so two callers cannot both propose.
    if (s.birth.genesis_stage != GenesisStage::Queued || !(s.sync.sync_percent >= 100.0)) return std::nullopt;
    s.birth.genesis_stage = GenesisStage::Proposed;
    return std::string(wire_text(s.birth.genesis_stage));
  });
  // The outer level is empty for a poisoned lock, the inner one when the stage or the sync was not
  // ready.
  if (!proposed || !*proposed) return;
  emit(*world, events::QuestUpdate{world->vesk_id(), QuestsView{std::move(**proposed)}});
  say(world, std::string(kReadyLine), false);
}

}  // namespace dozez::world
