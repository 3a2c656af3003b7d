/*
 * Keeps one conversation's record behind a lock, each operation doing its work on it in a single
 * hold. A reply starts from the copy that awaken or add_owner_line returns and comes back later
 * through add_reply, where the generation decides whether it still belongs.
 */
#include "prebirth/prebirth_state.hpp"

#include <algorithm>
#include <utility>

#include "prebirth/newborn_prompt.hpp"
#include "text/text.hpp"

namespace dozez::prebirth {

namespace {

bool has_reply(const std::vector<Turn>& transcript) {
  return std::any_of(transcript.begin(), transcript.end(),
                     [](const Turn& t) { return t.role == "assistant"; });
}

}  // namespace

PrebirthState::PrebirthState() : record_("prebirth lock") {}

PrebirthStatus PrebirthState::status() {
  auto record = record_.lock();
  return PrebirthStatus{record->mind.has_value(), has_reply(record->transcript), record->name};
}

void PrebirthState::set_mind(ProviderSettings mind) {
  auto record = record_.lock();
  record->mind = std::move(mind);
}

std::optional<llm::MindConfig> PrebirthState::mind_for_validate() {
  auto record = record_.lock();
  if (!record->mind) return std::nullopt;
  return mind_config(*record->mind);
}

std::expected<void, std::string> PrebirthState::set_name(std::string_view name) {
  // Trimmed and measured before the lock is taken, so a refused name leaves the earlier one in
  // place.
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty() || text::count_chars(trimmed) > kMaxNameChars) {
    return std::unexpected(std::string(kNameWontFit));
  }
  auto record = record_.lock();
  record->name = std::string(trimmed);
  return {};
}

void PrebirthState::clear() {
  auto record = record_.lock();
  record->transcript.clear();
  record->mind.reset();
  record->name.reset();
  record->newborn.reset();
  // Advanced, not reset with the rest: a reply begun at generation 3 must find 4 here, or it would
  // land in the next conversation's transcript.
  ++record->generation;
}

MintSnapshot PrebirthState::take_for_mint() {
  auto record = record_.lock();
  return MintSnapshot{record->mind, record->name, record->transcript, record->newborn};
}

void PrebirthState::keep_registered_newborn(RegisteredNewborn newborn) {
  record_.lock()->newborn = std::move(newborn);
}

template <class Append>
std::optional<ReplyInput> PrebirthState::record_and_copy(Append append) {
  auto record = record_.lock();
  if (!record->mind) return std::nullopt;
  append(record->transcript);
  // Copied after the append, so the model sees the turn just recorded.
  return ReplyInput{mind_config(*record->mind), record->transcript, record->generation};
}

std::optional<ReplyInput> PrebirthState::awaken() {
  return record_and_copy([](std::vector<Turn>& transcript) {
    // A repeated call adds no turn but still returns input, so another reply starts from the
    // transcript as it stands.
    if (transcript.empty()) transcript.push_back(Turn{"user", std::string(kAwakeningTurn)});
  });
}

std::optional<ReplyInput> PrebirthState::add_owner_line(std::string line) {
  return record_and_copy([&](std::vector<Turn>& transcript) {
    transcript.push_back(Turn{"user", std::move(line)});
  });
}

void PrebirthState::add_reply(std::uint64_t generation, std::string reply) {
  auto record = record_.lock();
  // Two replies of the same generation are both kept, in the order they finish.
  if (record->generation == generation) {
    record->transcript.push_back(Turn{"assistant", std::move(reply)});
  }
}

}  // namespace dozez::prebirth
