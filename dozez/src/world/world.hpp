#pragma once
// A loaded Vesk. For now a World is its Vesk id and its handle of the daemon's event channel;
// the Vesk's files, chain back end and mind join it as the World is built out. Always handled through shared_ptr: a request or task that holds one
// keeps it alive after it has left the map of worlds.
#include <memory>
#include <string>
#include <utility>

#include "world/event.hpp"

namespace dozez::world {

class World {
 public:
  World(std::string vesk_id, EventSender events)
      : vesk_id_(std::move(vesk_id)), events_(std::move(events)) {}
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::string& vesk_id() const noexcept { return vesk_id_; }
  EventSender& events() noexcept { return events_; }

 private:
  const std::string vesk_id_;
  EventSender events_;
};

using WorldPtr = std::shared_ptr<World>;

}  // namespace dozez::world
