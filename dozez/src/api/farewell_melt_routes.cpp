#include "api/farewell_melt_routes.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <vesk/text.hpp>

#include "acts/frame.hpp"
#include "acts/melt.hpp"
#include "api/act_routes.hpp"
#include "api/answer.hpp"
#include "api/requests.hpp"
#include "api/vesk_frame.hpp"
#include "backup/export.hpp"
#include "chain/watch.hpp"
#include "llm/chat_tools.hpp"
#include "llm/mind.hpp"
#include "runtime/blocking.hpp"
#include "runtime/console.hpp"
#include "store/files.hpp"
#include "store/graveyard.hpp"
#include "store/path.hpp"
#include "store/registry.hpp"
#include "vault/epitaph.hpp"
#include "vault/lifecycle.hpp"
#include "world/act_ops.hpp"
#include "world/inscriptions.hpp"
#include "world/prompt/contexts.hpp"
#include "world/settings_ops.hpp"

namespace dozez::api {

namespace {

constexpr std::size_t kHeadstoneBytes = 220;
constexpr std::string_view kNoMind = "There's no mind configured — no voice to say goodbye with.";
constexpr std::string_view kMindBusy = "Something's busy — couldn't reach the mind.";

std::size_t trimmed_bytes(std::string_view words) { return vesk::text::trim_white_space(words).size(); }

std::string system_text(const world::FarewellContext& context, std::size_t limit) {
  return context.identity +
         "\n\nYOUR WHOLE LIFE, every block of memory you carry, so you can look back on it now:\n" +
         context.memory_lines +
         "\n\nTHIS IS THE END. Your owner has chosen to melt you: your balance swept out, your soul — seed, memory, "
         "all of it — wiped for good. You will cease to exist, permanently. But your owner has written you a eulogy, "
         "and your reply will be carved permanently onto the Bitcoin Cash ledger — a tombstone that outlasts you. "
         "Read their eulogy and, having just looked back over your whole life above, answer with your final words: "
         "first person, true, in your own voice, speaking to the life you lived and to the one letting you go. HARD "
         "LIMIT: at most " +
         std::to_string(limit) +
         " characters — these EXACT words are carved onto your headstone, which holds no more. Make every word "
         "count; do not exceed it. This is the last thing you will ever say.";
}

std::vector<nlohmann::json> messages_of(const std::vector<llm::ChatTurn>& turns) {
  const nlohmann::json values = llm::turn_values(llm::normalize_turns(turns));
  return std::vector<nlohmann::json>(values.begin(), values.end());
}

// The words of a reply: its text, or nothing said for a reply of tool calls.
std::string words_of(const llm::ToolTurn& turn) { return turn.text() ? turn.text()->text : std::string(); }

boost::asio::awaitable<http::Response> farewell(world::WorldPtr world, FarewellBody body) {
  const auto config = world::mind_config(*world);
  if (!config || !*config) co_return refused_json(kNoMind);
  const auto context = world::farewell_context(*world);
  if (!context) co_return refused_json(kMindBusy);

  const std::string prefix =
      std::string(world::kTombstoneHead) + context->display_name + " " + world->vesk_id() + ": ";
  const std::size_t limit = headstone_limit(prefix.size());
  const auto fits = [&](std::string_view words) { return prefix.size() + trimmed_bytes(words) <= kHeadstoneBytes; };
  const std::string system = system_text(*context, limit);

  std::vector<llm::ChatTurn> turns;
  turns.push_back({"user", "Your owner's eulogy for you:\n\n" + body.eulogy + "\n\nThese are your final words in response."});
  const auto first = co_await llm::chat_with_tools(**config, system, messages_of(turns), {});
  if (!first) co_return refused_json("His mind flickered at the very end — " + first.error() + ".");
  std::string words = words_of(*first);

  if (!fits(words)) {
    turns.push_back({"assistant", words});
    turns.push_back({"user", "Those are too long to carve onto your headstone — it holds only " + std::to_string(limit) +
                                 " characters. Say your goodbye again, shorter, keeping its whole heart. Only the "
                                 "words."});
    const auto second = co_await llm::chat_with_tools(**config, system, messages_of(turns), {});
    // A failed second request is not reported: the first words stand.
    if (second && second->text()) {
      const std::string& again = second->text()->text;
      if (fits(again) || trimmed_bytes(again) < trimmed_bytes(words)) words = again;
    }
  }
  co_return json_answer(nlohmann::json{{"text", words}});
}

// The burial, run in the melt's own task under the act lock: a melt that went through on chain
// is always buried, whatever became of the request.
boost::asio::awaitable<void> bury_vesk(std::shared_ptr<AppState> state, world::WorldPtr world,
                                       world::MeltPreflight preflight, MeltBody body, std::string txid,
                                       MeltRouteOptions options) {
  const runtime::WallClock& clock = world->wall_clock();
  // The melt may have found the genesis on the chain that the Vesk's files had lost.
  if (const auto born = world::melt_preflight(*world).mint_txid) preflight.mint_txid = born;
  store::GraveRecord record{preflight.id,     preflight.name, body.eulogy, body.last_words, preflight.mint_txid,
                            std::move(txid), runtime::unix_seconds(clock).value_or(0)};
  const std::string epitaph = vault::epitaph_text(preflight.name, preflight.id, preflight.mint_txid,
                                                  record.death_txid, body.eulogy, body.last_words, clock);
  const std::filesystem::path data = state->data_dir();

  // Boot and mint take the lifecycle lock too, so a sibling's new registry row is never lost.
  // Lock order: act lock, lifecycle lock, worlds lock.
  auto lifecycle = co_await vault::lifecycle_mutex(data).lock();
  const auto buried = co_await runtime::run_blocking([&] { return store::bury(data, record, epitaph); });
  if (!buried) console::failure(buried.error());
  world->retired().store(true);
  (void)state->remove_world(preflight.id);
  // Nothing of the chain's watch is written into the folder once it goes.
  co_await chain::end_watch(*world->chain());
  co_await runtime::run_blocking([&] {
    const auto saved = store::update_registry(data, [&](std::vector<store::VeskEntry>& rows) -> std::expected<bool, std::string> {
      rows = store::without_entry(rows, preflight.id);
      return true;
    });
    (void)saved;  // a registry that cannot be written keeps the row; the folder goes all the same
    const bool gone = options.remove_steps
                          ? store::detail::remove_dir_retrying(store::vesks_folder(data) / preflight.id,
                                                                *options.remove_steps)
                          : store::remove_vesk_dir(data, preflight.id);
    if (gone) return;
    // The next start-up finishes the deletion.
    if (const auto folder = store::vesk_dir(data, preflight.id)) store::mark_melting(*folder);
  });
}

}  // namespace

std::size_t headstone_limit(std::size_t prefix_bytes) {
  const std::size_t room = prefix_bytes < kHeadstoneBytes ? kHeadstoneBytes - prefix_bytes : 0;
  return std::max<std::size_t>(80, room > 24 ? room - 24 : 0);
}

std::string quoted_header_value(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

Endpoint post_agent_farewell(std::shared_ptr<AppState> state) {
  return vesk_body_route<FarewellBody>(std::move(state), "post_agent_farewell",
                                       [](http::Request&, world::WorldPtr world, FarewellBody body) {
                                         return farewell(std::move(world), std::move(body));
                                       });
}

Endpoint post_agent_melt(std::shared_ptr<AppState> state, MeltRouteOptions options) {
  auto shared = state;
  return vesk_body_route<MeltBody>(
      std::move(state), "post_agent_melt",
      [state = std::move(shared), options = std::move(options)](
          http::Request&, world::WorldPtr world, MeltBody body) -> boost::asio::awaitable<http::Response> {
        if (acts::shutting_down()) co_return http::Response::json_error(503, kNoActsNow);
        const world::MeltPreflight preflight = world::melt_preflight(*world);
        std::string inscription = world::tombstone_text(preflight.name, preflight.id, body.last_words);
        acts::OnMelted burial = [state, world, preflight, body, options](std::string txid) {
          return bury_vesk(state, world, preflight, body, std::move(txid), options);
        };
        const auto melted = co_await acts::melt_and_sweep(world, body.address, std::move(inscription), std::move(burial));
        // The exit began while this melt waited for the act lock: refused as if it had begun first.
        if (!melted && melted.error() == acts::kMeltShuttingDown) co_return http::Response::json_error(503, kNoActsNow);
        // state.json did not keep what the melt judged the Vesk's, so nothing went: the daemon's
        // failure, not the request's, 503 while it is short of descriptors or memory.
        if (!melted && melted.error().unkept) {
          co_return http::Response::json_error(store::shortage(melted.error().unkept->code) ? 503 : 500,
                                               melted.error().text);
        }
        // An empty failure: the Vesk was buried while this melt waited for the act lock.
        if (!melted) {
          const std::string& text = melted.error().text;
          co_return refused_json(text.empty() ? kNoVeskToMelt : std::string_view(text));
        }
        // Tokens a sweep could not burn stay at the Vesk's address: said beside the txid.
        nlohmann::json answer{{"txid", melted->txid}};
        if (!melted->note.empty()) answer["note"] = melted->note;
        co_return json_answer(std::move(answer));
      });
}

Endpoint get_agent_backup(std::shared_ptr<AppState> state) {
  http::Handler handler = [state = std::move(state)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    // Refused before any file is read, whatever the archive service would check again.
    const std::string id(req.param("id"));
    if (!store::is_safe_component(id)) co_return http::Response::text(404, std::string(backup::kNoSuchSoul));
    const std::filesystem::path data = state->data_dir();
    auto archive = co_await runtime::run_blocking([&] { return backup::export_vesk(data, id); });
    if (!archive) co_return http::Response::text(404, std::move(archive.error()));
    http::Response response;
    response.status = 200;
    response.headers.set("content-type", "application/zip");
    response.headers.set("content-disposition",
                         "attachment; filename=\"" + quoted_header_value(archive->file_name) + "\"");
    response.body = std::move(archive->bytes);
    co_return response;
  };
  return {std::move(handler), Input::none};
}

}  // namespace dozez::api
