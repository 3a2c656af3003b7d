#include "world/world.hpp"

#include "json/write.hpp"

namespace dozez::world {

std::string WorldEvent::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = kind;
  for (const auto& [key, value] : fields.items()) {
    if (key != "kind") out[key] = value;
  }
  return json::write_compact(out);
}

}  // namespace dozez::world
