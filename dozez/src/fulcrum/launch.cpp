#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

#include "chain/node_conf.hpp"
#include "chain/rpc.hpp"
#include "fulcrum/fulcrum.hpp"
#include "runtime/env.hpp"
#include "text/text.hpp"

namespace dozez::fulcrum {

namespace {

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A decimal port, one leading '+' allowed; nothing for anything else or above 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<FulcrumPaths> paths() {
  FulcrumPaths found{env::get_or("VESKS_FULCRUM_EXE", kDefaultExe),
                     env::get_or("VESKS_FULCRUM_CONF", kDefaultConf)};
  if (!present(found.exe) || !present(found.conf)) return std::nullopt;
  return found;
}

bool node_ready() {
  auto config = chain::node_config(chain::node_datadir());
  if (!config) return false;
  return chain::rpc_call(*config, std::nullopt, "getblockcount", nlohmann::json::array())
      .has_value();
}

std::expected<platform::Child, std::string> launch(const FulcrumPaths& paths,
                                                   const fs::path& data_dir) {
  const fs::path logs = data_dir / "logs";
  std::error_code ignored;
  fs::create_directories(logs, ignored);  // a failure shows up as the open's error below
  auto out = platform::FileHandle::open_append(logs / "fulcrum.log");
  if (!out) return std::unexpected("cannot open fulcrum log: " + out.error());
  auto err = out->duplicate();
  if (!err) return std::unexpected("cannot clone log handle: " + err.error());

  platform::SpawnOptions options;
  options.program = paths.exe;
  options.args = {paths.conf.string()};
  options.in = platform::Stdio::null();
  options.out = platform::Stdio::to(std::move(*out));
  options.err = platform::Stdio::to(std::move(*err));
  options.hidden = true;
  auto child = platform::spawn(std::move(options));
  if (!child) {
    return std::unexpected("could not launch Fulcrum (" + paths.exe.string() + "): " +
                           child.error());
  }
  return std::move(*child);
}

std::uint16_t admin_port_from_conf(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = line.substr(0, line.find('#'));
    line = text::trim_white_space(line);
    if (!line.starts_with("admin")) continue;
    // The first "admin" line decides: "admin = [host:]port".
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == '=' || line.front() == ' ')) line.remove_prefix(1);
    line = text::trim_white_space(line);
    if (const auto colon = line.rfind(':'); colon != std::string_view::npos) {
      line = line.substr(colon + 1);
    }
    return parse_port(text::trim_white_space(line)).value_or(kDefaultAdminPort);
  }
  return kDefaultAdminPort;
}

std::optional<FulcrumAdminInfo> admin_info_for(const FulcrumPaths& paths) {
  fs::path admin_exe = paths.exe;
  admin_exe.replace_filename(kAdminExeName);
  if (!present(admin_exe)) return std::nullopt;
  const auto conf = read_text(paths.conf);
  return FulcrumAdminInfo{admin_exe, conf ? admin_port_from_conf(*conf) : kDefaultAdminPort};
}

void record_admin(const FulcrumPaths& paths, AdminRecord& record) {
  if (record.get()) return;
  if (auto info = admin_info_for(paths)) record.set(std::move(*info));
}

void record_admin(const FulcrumPaths& paths) { record_admin(paths, admin_record()); }

bool stop(const fs::path& admin_exe, std::uint16_t admin_port) {
  const std::vector<std::string> args{"-p", std::to_string(admin_port), "stop"};
  auto run = platform::run_capture(admin_exe, args);
  return run && run->status.success();
}

}  // namespace dozez::fulcrum
