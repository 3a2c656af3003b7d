/*
 * Asks a speech engine for its GPU memory over HTTP and pulls one figure out of the JSON reply.
 * Both awaitable calls go through get_vram with their own time limit, then hand the body to a
 * plain parsing function that needs no network. The two differ in strictness: the reserved figure
 * is taken from a reply of any status, the allocated one only from a 2xx reply. Whatever goes
 * wrong ends as an empty optional.
 */
#include "vram/engine_readings.hpp"

#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http_client/client.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "runtime/blocking.hpp"

namespace dozez::vram {

namespace {

// The shape json::read fills: `fields` names the key and the member that receives it.
struct AllocatedReading {
  std::uint64_t allocated_bytes = 0;
  static constexpr std::string_view kName = "AllocatedReading";
  void fields(auto& f) { f.required("allocated_bytes", allocated_bytes); }
};

boost::asio::awaitable<std::expected<http_client::ClientResponse, http_client::Error>> get_vram(
    const std::string& endpoint, std::chrono::milliseconds limit) {
  http_client::ClientOptions options;
  options.timeouts.total = limit;
  http_client::ClientRequest request;
  request.url = "http://" + endpoint + "/vram";
  co_return co_await runtime::run_blocking(
      [&]() -> std::expected<http_client::ClientResponse, http_client::Error> {
        try {
          // The client is built inside the try, on the blocking side, so a failure to build it
          // becomes an error like a failed send.
          return http_client::Client(options).send(request);
        } catch (const std::exception& e) {  // no client: no request
          return std::unexpected(http_client::Error{http_client::ErrorKind::bad_request, e.what(), 0});
        }
      });
}

}  // namespace

boost::asio::awaitable<std::optional<std::uint64_t>> reserved_mib(std::string endpoint) {
  auto answer = co_await get_vram(endpoint, kStatusReadingLimit);
  if (!answer) co_return std::nullopt;
  co_return read_reserved_mib(answer->body);
}

boost::asio::awaitable<std::optional<std::uint64_t>> allocated_bytes(std::string endpoint) {
  auto answer = co_await get_vram(endpoint, kSummaryReadingLimit);
  if (!answer || !answer->ok()) co_return std::nullopt;
  co_return read_allocated_bytes(answer->body);
}

std::optional<std::uint64_t> read_reserved_mib(std::string_view text) {
  auto body = http_client::parse_json(text);
  if (!body || !body->is_object()) return std::nullopt;
  auto it = body->find("reserved_bytes");
  if (it == body->end()) return std::nullopt;
  auto bytes = json::non_negative_integer(*it);
  if (!bytes) return std::nullopt;
  // Rounds down: 1572864 bytes give 1, and anything under 1 MiB gives 0, which is still a reading
  // and differs from none.
  return *bytes / (1024 * 1024);
}

std::optional<std::uint64_t> read_allocated_bytes(std::string_view body) {
  auto reading = json::read<AllocatedReading>(body);
  if (!reading) return std::nullopt;
  return reading->allocated_bytes;
}

}  // namespace dozez::vram
