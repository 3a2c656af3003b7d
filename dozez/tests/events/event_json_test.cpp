// The wire form of every event kind, and the one-time writing that every stream shares.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "events/samples.hpp"
#include "json/write.hpp"
#include "world/event.hpp"

namespace dozez::world {
namespace {

using test::Sample;

class EventJson : public ::testing::TestWithParam<Sample> {};

TEST_P(EventJson, IsWrittenExactly) {
  const Sample& s = GetParam();
  EXPECT_EQ(s.event.to_json(), s.json);
  // The generic writer over the object gives the same text: the object is the record.
  EXPECT_EQ(json::write_compact(s.event.to_json_value()), s.json);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, EventJson, ::testing::ValuesIn(test::samples()),
                         [](const auto& info) { return info.param.name; });

TEST(WorldEvent, SamplesCoverEveryKind) {
  std::set<std::string> kinds;
  for (const auto& s : test::samples()) kinds.insert(std::string(s.event.kind()));
  EXPECT_EQ(kinds.size(), std::variant_size_v<WorldEvent::Body>);
}

TEST(WorldEvent, CopiesShareOneWrittenText) {
  const WorldEvent original = events::ChainTx{"v1", "checkpoint", "ab"};
  const WorldEvent copy = original;  // what each subscriber receives
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] { seen[i] = &(i % 2 ? copy : original).to_json(); });
  for (auto& t : readers) t.join();
  for (const std::string* p : seen) EXPECT_EQ(p, seen.front());
  EXPECT_EQ(copy, original);
  ASSERT_NE(copy.get_if<events::ChainTx>(), nullptr);
  EXPECT_EQ(copy.get_if<events::ChatToken>(), nullptr);
}

TEST(WorldEvent, TextThatIsNotUtf8HasNoJsonFormEveryTimeItIsAsked) {
  const WorldEvent bad = events::ChatToken{"v1", "m1", "half a character \xE2\x9C"};
  EXPECT_THROW(bad.to_json(), json::WriteError);
  const WorldEvent copy = bad;
  EXPECT_THROW(copy.to_json(), json::WriteError);
}

}  // namespace
}  // namespace dozez::world
