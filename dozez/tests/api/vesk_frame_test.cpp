// The per-Vesk frame with routes of its own making: each answers with the id of the World it
// reached, so what the lookup gave shows in the reply.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/requests.hpp"
#include "api/table.hpp"
#include "api/vesk_frame.hpp"
#include "app/app_state.hpp"
#include "support/stand_in_world.hpp"

namespace dozez::api {
namespace {

using http::test::Reply;

http::Response reached(const world::WorldPtr& world) { return http::Response::text(200, world->vesk_id()); }

// A route of `R` that answers with the World it reached.
template <class R>
Endpoint reaching(std::shared_ptr<AppState> state, std::string_view name) {
  return vesk_body_route<R>(std::move(state), name, [](http::Request&, world::WorldPtr w, R) { return reached(w); });
}

class VeskFrame : public test::ApiTest {
 protected:
  // A read and a write of the single-World rule, a write of the exact rule, and the three
  // routes with answers of their own.
  std::shared_ptr<http::Router> make_router() override {
    Endpoints routes;
    routes.emplace("get_agent_chat_history", vesk_route(state_, "get_agent_chat_history",
                                                        [](http::Request&, world::WorldPtr w) { return reached(w); }));
    routes.emplace("post_agent_chat",
                   vesk_body_route<ChatBody>(state_, "post_agent_chat",
                                             [](http::Request&, world::WorldPtr w, ChatBody body)
                                                 -> boost::asio::awaitable<http::Response> {
                                               co_return http::Response::text(200, w->vesk_id() + ":" + body.text);
                                             }));
    routes.emplace("put_agent_settings", reaching<ProviderSettings>(state_, "put_agent_settings"));
    routes.emplace("post_agent_farewell", reaching<FarewellBody>(state_, "post_agent_farewell"));
    routes.emplace("post_agent_avatar", reaching<AvatarBody>(state_, "post_agent_avatar"));
    routes.emplace("post_agent_melt",
                   vesk_body_route<MeltBody>(state_, "post_agent_melt",
                                             [this](http::Request&, world::WorldPtr w, MeltBody) {
                                               // Taken out of the map as the melt does, then used.
                                               state_->remove_world(w->vesk_id());
                                               gone_ = w;
                                               return reached(w);
                                             }));
    routes.emplace("post_agent_voice_clip",
                   vesk_query_route<VoiceClipQuery>(state_, "post_agent_voice_clip",
                                                    [](http::Request& req, world::WorldPtr w, VoiceClipQuery) {
                                                      return http::Response::text(
                                                          200, w->vesk_id() + ":" + std::to_string(req.body.size()));
                                                    }));
    auto router = std::make_shared<http::Router>();
    register_endpoints(*router, routes);
    return router;
  }

  void load(const std::string& id) { state_->insert_world(testing::stand_in_world(id, state_->events())); }

  Reply send(const std::string& method, const std::string& id, const std::string& tail, const std::string& body = "{}",
             const std::string& type = "application/json") {
    return connect().request(method, "/v1/vesks/" + id + "/" + tail, {{"Content-Type", type}}, body);
  }

  std::weak_ptr<world::World> gone_;
};

struct LookupCase {
  std::string method;
  std::string tail;
  std::string body;
};

const std::vector<LookupCase> kFallbackRoutes = {
    {"GET", "chat/history", ""},
    {"POST", "chat", R"({"text":"hi"})"},
};
const std::vector<LookupCase> kExactRoutes = {
    {"PUT", "settings", R"({"preset":"p","baseUrl":"u","model":"m"})"},
    {"POST", "voice/clip?name=x", "clip bytes"},
};

TEST_F(VeskFrame, LookupWithNoneOneAndTwoWorlds) {
  // None loaded: 423 from every bare route, whatever the rule.
  for (const auto& c : kFallbackRoutes) EXPECT_EQ(send(c.method, "aaaa", c.tail, c.body).status, 423) << c.tail;
  for (const auto& c : kExactRoutes) EXPECT_EQ(send(c.method, "aaaa", c.tail, c.body).status, 423) << c.tail;

  // One loaded: the single-World routes reach it under any id; the exact ones only under its own.
  load("aaaa");
  EXPECT_EQ(send("POST", "zzzz", "chat", R"({"text":"hi"})").body, "aaaa:hi");
  EXPECT_EQ(send("GET", "zzzz", "chat/history").body, "aaaa");
  for (const auto& c : kExactRoutes) {
    const Reply stale = send(c.method, "zzzz", c.tail, c.body);
    EXPECT_EQ(stale.status, 404) << c.tail;
    EXPECT_EQ(stale.body, "") << c.tail;
    EXPECT_EQ(send(c.method, "aaaa", c.tail, c.body).status, 200) << c.tail;
  }
  EXPECT_EQ(send("POST", "aaaa", "voice/clip?name=x", "clip bytes").body, "aaaa:10");

  // Two loaded: exact ids only, byte for byte, on every route.
  load("bbbb");
  for (const auto& c : kFallbackRoutes) {
    EXPECT_EQ(send(c.method, "bbbb", c.tail, c.body).status, 200) << c.tail;
    EXPECT_EQ(send(c.method, "zzzz", c.tail, c.body).status, 404) << c.tail;
    EXPECT_EQ(send(c.method, "BBBB", c.tail, c.body).status, 404) << c.tail;
  }
  EXPECT_EQ(send("GET", "bbbb", "chat/history").body, "bbbb");
  EXPECT_EQ(send("PUT", "BBBB", "settings", kExactRoutes[0].body).status, 404);
}

TEST_F(VeskFrame, PercentEncodedIdIsDecodedAndUsedAsSent) {
  load(" a b");
  load("other");
  EXPECT_EQ(send("GET", "%20a%20b", "chat/history").body, " a b");
  // Not trimmed: "a b" names no World.
  EXPECT_EQ(send("GET", "a%20b", "chat/history").status, 404);
}

TEST_F(VeskFrame, RoutesWithTheirOwnLookupAnswers) {
  const std::string melt = R"({"address":"bitcoincash:q"})";
  const std::string avatar = R"({"dataUrl":"data:"})";
  auto check = [&](int status) {
    const Reply farewell = send("POST", "zzzz", "farewell", "{}");
    EXPECT_EQ(farewell.status, 400);
    EXPECT_EQ(farewell.body, R"({"error":"there's no Vesk to say goodbye"})");
    EXPECT_EQ(farewell.header("content-type"), "application/json");
    const Reply melted = send("POST", "zzzz", "melt", melt);
    EXPECT_EQ(melted.status, 400);
    EXPECT_EQ(melted.body, R"({"error":"there's no Vesk to melt"})");
    const Reply upload = send("POST", "zzzz", "avatar", avatar);
    EXPECT_EQ(upload.status, status);
    EXPECT_EQ(upload.body, "locked");
    EXPECT_EQ(upload.header("content-type"), "text/plain; charset=utf-8");
  };
  check(423);
  // These are exact-id routes: one World loaded does not answer for a stale id.
  load("aaaa");
  check(404);
  EXPECT_EQ(send("POST", "aaaa", "farewell", "{}").body, "aaaa");
  EXPECT_EQ(send("POST", "aaaa", "avatar", avatar).body, "aaaa");
}

TEST_F(VeskFrame, BadInputIsRefusedBeforeTheLookup) {
  // While locked, as with a World loaded: the refusal of the input, not 423.
  for (bool loaded : {false, true}) {
    if (loaded) load("aaaa");
    EXPECT_EQ(send("POST", "aaaa", "chat", R"({"txt":"hi"})").status, 422);
    EXPECT_EQ(send("POST", "aaaa", "chat", R"({"text":"hi"})", "text/plain").status, 415);
    EXPECT_EQ(send("POST", "aaaa", "chat", R"({"text":)").status, 400);
    EXPECT_EQ(send("POST", "aaaa", "voice/clip?name=a&name=b", "bytes").status, 400);
    EXPECT_EQ(send("POST", "aaaa", "melt", "{}").status, 422);
  }
}

TEST_F(VeskFrame, ARequestKeepsTheWorldItHoldsWhenItLeavesTheMap) {
  load("aaaa");
  load("bbbb");
  const Reply melted = send("POST", "aaaa", "melt", R"({"address":"q"})");
  EXPECT_EQ(melted.status, 200);
  EXPECT_EQ(melted.body, "aaaa");
  EXPECT_TRUE(gone_.expired());
  // Once gone, its id is answered as the exact routes answer a stale id, and the single-World
  // routes reach the one left.
  EXPECT_EQ(send("PUT", "aaaa", "settings", kExactRoutes[0].body).status, 404);
  EXPECT_EQ(send("GET", "aaaa", "chat/history").body, "bbbb");
}

TEST(VeskFrameRules, TheExactRoutesAreTableRowsUnderAVesk) {
  for (std::string_view name : exact_id_routes()) {
    const auto rows = route_table();
    const auto row = std::ranges::find(rows, name, &RouteRow::handler);
    ASSERT_NE(row, rows.end()) << name;
    EXPECT_TRUE(row->path.starts_with("/v1/vesks/:id/")) << name;
    EXPECT_TRUE(vesk_route_rule(name).exact_id) << name;
  }
  for (std::string_view name : {"post_agent_chat", "post_agent_chat_clear", "get_agent_chat_history",
                                "post_agent_naming_lock", "post_agent_reflect", "get_agent_wallet"}) {
    EXPECT_EQ(vesk_route_rule(name), VeskRouteRule{}) << name;
  }
}

TEST(VeskFrameRules, AFrameOfTheWrongInputIsAProgrammingError) {
  auto state = AppState::create("unused");
  auto plain = [](http::Request&, world::WorldPtr) { return accepted(); };
  EXPECT_THROW(vesk_route(state, "post_agent_chat", plain), std::logic_error);
  EXPECT_THROW(vesk_route(state, "no_such_route", plain), std::logic_error);
  EXPECT_THROW(vesk_body_route<ChatBody>(state, "post_agent_reflect",
                                         [](http::Request&, world::WorldPtr, ChatBody) { return accepted(); }),
               std::logic_error);
  EXPECT_NO_THROW(vesk_route(state, "post_agent_listen", plain));
}

}  // namespace
}  // namespace dozez::api
