#include "world/reflection.hpp"

#include <string_view>
#include <utility>

#include "llm/chat_stream.hpp"
#include "runtime/console.hpp"
#include "text/text.hpp"
#include "vesk/memory.hpp"
#include "world/emit.hpp"
#include "world/forwarders.hpp"
#include "world/keywords.hpp"
#include "world/memory_log.hpp"
#include "world/operations.hpp"
#include "world/prompt/contexts.hpp"
#include "world/settings_ops.hpp"
#include "world/spawn.hpp"

namespace dozez::world {

namespace {

constexpr std::string_view kPortraitOpening =
    "You are ";

constexpr std::string_view kPortraitOrigin =
    ", a Vesk. Your immutable origin — the seed sealed into your birth — is: \"";

constexpr std::string_view kPortraitCurrent =
    "\". Your self-portrait as it currently stands: \"";

constexpr std::string_view kPortraitClosing =
    "\". Reflect on your recent memory below and write an UPDATED self-portrait: who you are becoming — your "
    "disposition, what draws your curiosity, your quirks, what has come to matter to you. First person, warm and "
    "true, 2 to 4 short sentences. Build on your origin without contradicting it; let it evolve with what you "
    "have actually lived — do not invent experiences you did not have. The portrait is about WHO YOU ARE — never "
    "a summary or continuation of topics recently discussed. Output ONLY the self-portrait, nothing else, and "
    "begin with the word \"I\".";

constexpr std::string_view kJournalOpening =
    "You are ";

constexpr std::string_view kJournalCurrent =
    ", a Vesk. What you currently know about your owner: \"";

constexpr std::string_view kJournalClosing =
    "\". From your recent memory below, write an UPDATED private note on what you know about your owner — who "
    "they are, what they care about, and the shape of your relationship — in your own words, first person, 1 to "
    "3 short sentences. The note is about your OWNER — never a summary of topics recently discussed. Record ONLY "
    "what you have genuinely learned from them; never invent facts about them. If you have learned nothing yet, "
    "say so plainly. Output ONLY the note, nothing else, beginning with the words \"My owner\".";

constexpr std::string_view kNoJournalYet = "almost nothing yet — we've only just met";
constexpr std::string_view kPauseTurn = "(Pause here. Write what the instructions ask of you — nothing else.)";

std::string portrait_prompt(const ReflectionInputs& in) {
  const std::string& current = in.self_portrait ? *in.self_portrait : in.origin;
  return std::string(kPortraitOpening) + in.name + std::string(kPortraitOrigin) + in.origin +
         std::string(kPortraitCurrent) + current + std::string(kPortraitClosing);
}

std::string journal_prompt(const ReflectionInputs& in) {
  const std::string current = in.owner_journal ? *in.owner_journal : std::string(kNoJournalYet);
  return std::string(kJournalOpening) + in.name + std::string(kJournalCurrent) + current +
         std::string(kJournalClosing);
}

// Written by the Vesk about itself: it speaks as "I" somewhere.
bool reads_as_portrait(std::string_view text) {
  return text.starts_with("I") || text.contains(" I ") || text.contains("my ") || text.contains("I'");
}

bool reads_as_journal(std::string_view text) {
  return text.size() >= 8 && text::ascii_lower(text.substr(0, 8)) == "my owner";
}

// The reply without white space and double quotes around it.
std::string cleaned(std::string_view reply) {
  return std::string(text::trim_white_space(strip_edges(text::trim_white_space(reply), "\"")));
}

// Up to kReflectAttempts distillations of one document; the first that `accepted` takes.
boost::asio::awaitable<std::optional<std::string>> attempt(const llm::MindConfig& mind, World& world,
                                                           const std::string& prompt, std::size_t limit,
                                                           bool (*accepted)(std::string_view)) {
  const auto transcript = reflection_history(world);
  if (!transcript) co_return std::nullopt;
  for (std::size_t i = 0; i < kReflectAttempts; ++i) {
    auto document = co_await reflect_distill(mind, prompt, *transcript, limit);
    if (document && accepted(*document)) co_return document;
  }
  co_return std::nullopt;
}

}  // namespace

void spawn_reflection(const WorldPtr& world) {
  auto mind = mind_config(*world);
  if (!mind || !*mind || (*mind)->provider.empty()) return;
  spawn(world, "a reflection", reflect_task(std::move(**mind), world));
}

boost::asio::awaitable<void> reflect_task(llm::MindConfig mind, WorldPtr world) {
  const auto inputs = reflection_inputs(*world);
  if (!inputs || inputs->name.empty()) co_return;

  const std::string portrait_asks = portrait_prompt(*inputs);
  auto portrait = co_await attempt(mind, *world, portrait_asks, kPortraitLimit, &reads_as_portrait);
  const std::string journal_asks = journal_prompt(*inputs);
  auto journal = co_await attempt(mind, *world, journal_asks, kJournalLimit, &reads_as_journal);
  if (!portrait && !journal) {
    console::failure("reflection produced nothing usable — keeping previous docs");
    co_return;
  }
  (void)store_reflection(*world, portrait, journal);
  if (portrait) memory_append(*world, vesk::memory::MemoryKind::Reflection, "self-portrait: " + *portrait);
  emit(*world, events::ReflectionUpdate{world->vesk_id()});
}

boost::asio::awaitable<std::optional<std::string>> reflect_distill(llm::MindConfig mind, std::string prompt,
                                                                   std::vector<llm::ChatTurn> transcript,
                                                                   std::size_t limit) {
  if (transcript.empty() || transcript.back().role != "user") transcript.push_back({"user", std::string(kPauseTurn)});
  StreamCall call = [&](llm::TokenSender tokens) {
    return llm::chat_stream(mind, prompt, transcript, std::move(tokens));
  };
  auto outcome = co_await stream_reply(std::move(call), &reflect_distill_forward);
  if (!outcome) {
    console::failure("distill failed — " + outcome.error());
    co_return std::nullopt;
  }
  std::string document = cleaned(*outcome);
  if (document.size() > limit) {
    console::failure("distill rejected — " + std::to_string(document.size()) + " chars (max " +
                     std::to_string(limit) + ")");
    co_return std::nullopt;
  }
  co_return document;
}

std::optional<ReflectionInputs> reflection_inputs(World& world) {
  auto inputs = with_state(world, [](WorldState& s) {
    return ReflectionInputs{s.vesk.name.value_or(std::string()), s.profile.origin.value_or(std::string()),
                            s.profile.self_portrait, s.profile.owner_journal};
  });
  if (!inputs) return std::nullopt;
  return std::move(*inputs);
}

bool store_reflection(World& world, std::optional<std::string> portrait, std::optional<std::string> journal) {
  return with_state(world, [&](WorldState& s) {
           if (portrait) s.profile.self_portrait = std::move(portrait);
           if (journal) s.profile.owner_journal = std::move(journal);
           s.memory.reflected_at_blocks = s.memory.log.size();
           persist_state(world, s);
         })
      .has_value();
}

}  // namespace dozez::world
