#pragma once
// The naming and origin ceremony: the owner names a newborn Vesk, its mind distills an origin
// (one or two first-person sentences) from the conversation, the owner reshapes it or confirms
// it, and the seal makes name and origin permanent and, once the Vesk is funded and has read the
// chain, asks for consent to the genesis mint.
//
// The seal is final. Every change of the unsealed ceremony (pending name, draft) is refused once
// the origin is sealed, so a distillation that ends after the seal leaves the Vesk as sealed and
// says nothing; a second confirmation seals nothing.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/mind.hpp"
#include "world/world.hpp"

namespace dozez::world {

// A distilled origin longer than this (UTF-8 bytes, after cleaning) counts as none.
inline constexpr std::size_t kMaxOriginBytes = 400;

// The closing user turn added when the conversation does not end with one.
inline constexpr std::string_view kOriginClosingTurn = "(Write your origin now, as instructed.)";

// The system text of a distillation for `name`; with `owner_text`, followed by the owner's wish
// for a reshape.
std::string origin_distill_prompt(std::string_view name, const std::optional<std::string>& owner_text);

// A model's reply made an origin: white space trimmed, double quotes stripped at both ends, white
// space trimmed again; none when that leaves nothing or more than kMaxOriginBytes.
std::optional<std::string> clean_origin(std::string_view reply);

// Runs `change` on the locked state unless the origin is sealed: true when it ran, false when the
// origin was sealed (nothing changed), Poisoned when the lock is.
Locked<bool> change_unless_sealed(World& world, const std::function<void(WorldState&)>& change);

// Sets both the pending name and the Vesk's name. False, with nothing set, when the lock is
// poisoned or the origin is already sealed.
bool set_pending_name(World& world, const std::string& name);

// Sets the origin draft. False, with nothing set, when the lock is poisoned or the origin is
// already sealed.
bool set_origin_draft(World& world, const std::string& draft);

// The naming lock of the HTTP route: on an unsealed Vesk, a `text` that cleans to a name starts
// the origin distillation for it; anything else does nothing.
void naming_lock(const WorldPtr& world, std::string_view text);

// Starts the origin distillation for `name` with a copy of the Vesk's mind (none when the lock is
// poisoned) and returns at once. Says nothing itself.
void begin_origin(const WorldPtr& world, std::string name);

// Records `name` as the pending name, distills an origin (the plain draft without a mind or
// when the distillation yields nothing), stores it as the draft and says the naming reply. Does
// nothing at all once the origin is sealed: it checks when it starts and again when it stores.
boost::asio::awaitable<void> origin_distill_task(std::string name, std::optional<llm::MindConfig> mind,
                                                 WorldPtr world);

// Distills again with the owner's words (the unfinished draft when that yields nothing), stores
// the draft and says the reshape reply. The pending name is left as it is. Does nothing at all
// once the origin is sealed.
boost::asio::awaitable<void> origin_reshape_task(llm::MindConfig mind, std::string pending_name,
                                                 std::string owner_text, WorldPtr world);

// One distillation through `mind` over the last conversation, none of it shown to the browser.
// None when the history cannot be read, the model fails ("dozez: origin distill failed — {error}"
// on the console) or the reply does not clean to an origin. The caller keeps `world` alive.
boost::asio::awaitable<std::optional<std::string>> distill_origin(World& world, llm::MindConfig mind,
                                                                  std::string name,
                                                                  std::optional<std::string> owner_text);

// Seals the pending name (else the Vesk's name) and the draft as origin and self-portrait,
// writes state.json, publishes vesk.update and says the seal reply. A Vesk that was queued for
// its genesis and has read the whole chain is then asked for consent: the stage becomes
// "proposed", quest.update is published and the ready line said. Nothing happens once the
// origin is sealed, without a name, or when the lock is poisoned.
void seal_origin(const WorldPtr& world);

}  // namespace dozez::world
