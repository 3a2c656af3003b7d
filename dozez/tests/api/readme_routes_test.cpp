// README.md's table of the routes that answer is the set of routes the daemon registers: a route
// that lands without its README row, or a row for a route that is not built, fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "api/routes.hpp"
#include "api/table.hpp"
#include "app/app_state.hpp"
#include "http/message.hpp"
#include "support/temp_dir.hpp"

namespace dozez::api::test {
namespace {

std::filesystem::path readme_path() {
  // DOZEZ_TEST_DATA is <repository>/dozez/tests/data.
  return std::filesystem::path(DOZEZ_TEST_DATA).parent_path().parent_path().parent_path() / "README.md";
}

// "GET /v1/vault" for every row "| GET | `/v1/vault` | …" of the README.
std::set<std::string> readme_routes(const std::string& readme) {
  static const std::regex row(R"(^\| (GET|POST|PUT|DELETE) \| `(/v1/[^`]*)` \|)");
  std::set<std::string> routes;
  std::istringstream lines(readme);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row)) routes.insert(m[1].str() + " " + m[2].str());
  }
  return routes;
}

TEST(ReadmeRoutes, TheTableListsExactlyTheRegisteredRoutes) {
  const std::string readme = dozez::testing::read_text(readme_path());
  ASSERT_FALSE(readme.empty()) << readme_path();
  const std::set<std::string> listed = readme_routes(readme);

  dozez::testing::TempDir tmp;
  const Endpoints built = endpoints(AppState::create(tmp / "data"), ApiOptions{});
  std::set<std::string> registered;
  for (const RouteRow& row : route_table()) {
    if (!built.contains(row.handler)) continue;
    registered.insert(std::string(http::method_name(row.method)) + " " + std::string(row.path));
  }
  ASSERT_EQ(registered.size(), built.size());

  for (const std::string& route : registered) {
    EXPECT_TRUE(listed.contains(route)) << "README.md's table of routes lacks " << route;
  }
  for (const std::string& route : listed) {
    EXPECT_TRUE(registered.contains(route)) << "README.md lists " << route << ", which the daemon does not register";
  }
}

}  // namespace
}  // namespace dozez::api::test
