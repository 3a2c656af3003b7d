/*
 * Finds bitcoin.conf, reads the RPC port and credentials named in it, and turns stored credentials
 * into a user and password for a call. node_datadir tries its sources in a fixed order through
 * replaceable functions and yields the path that node_config expects. node_config either copies
 * the user and password out of the file or keeps just the path of the cookie beside it;
 * rpc_credentials settles that choice later, call by call. Both files are read through read_text,
 * and the registry output and the configuration are both scanned by for_each_line, whose callback
 * ends the scan by returning false.
 */
#include "chain/node_conf.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.hpp"
#include "platform/registry.hpp"
#include "text/text.hpp"
#include "vesk/text.hpp"

namespace dozez::chain {

namespace fs = std::filesystem;

namespace {

// Calls fn for each line: split at line feeds, a carriage return before the feed dropped.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  // A line feed at the very end adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!fn(line)) return;
    if (lf == std::string_view::npos) return;
    text.remove_prefix(lf + 1);
  }
}

// Reads a whole file as UTF-8 text; the error is the system's text for the failure.
template <class Text>
std::expected<Text, std::string> read_text(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::unexpected(std::generic_category().message(errno));
  Text text;
  char buffer[8192];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  // A short read means either the end of the file or an error. errno is saved here because fclose
  // may change it.
  const int read_errno = std::ferror(file) ? errno : 0;
  std::fclose(file);
  // The last chunk can hold the RPC password or the cookie's secret, which would otherwise linger
  // on the stack.
  vesk::secure_wipe(buffer, sizeof buffer);
  if (read_errno != 0) return std::unexpected(std::generic_category().message(read_errno));
  if (!text::is_valid_utf8({text.data(), text.size()})) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::string path_text(const fs::path& p) { return text::repair_utf8(p.string()); }

}  // namespace

NodeDirSources system_node_dir_sources() {
  NodeDirSources sources;
  sources.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  sources.run_capture = [](const std::vector<std::string>& command) -> std::optional<std::string> {
    if (command.empty()) return std::nullopt;
    // Where the platform has a registry interface, the node GUI's value is read through it and
    // handed on in the form the reg command prints, so one parser serves both.
    if (command == registry_query_command() && platform::registry_present()) {
      // Positions 2 and 4 are the key and the value name in registry_query_command; reordering
      // that list breaks this lookup.
      auto folder = platform::registry_value(command[2], command[4]);
      if (!folder) return std::nullopt;
      return "    strDataDir    REG_SZ    " + *folder + "\r\n";
    }
    const std::vector<std::string> args(command.begin() + 1, command.end());
    auto captured = platform::run_capture(command.front(), args);
    if (!captured || !captured->status.success()) return std::nullopt;
    return std::move(captured->out);
  };
  return sources;
}

const std::vector<std::string>& registry_query_command() {
  static const std::vector<std::string> command = {"reg", "query", R"(HKCU\Software\BitcoinCashNode\BitcoinCashNode-Qt)",
                                                   "/v", "strDataDir"};
  return command;
}

std::optional<std::string> registry_conf_path(std::string_view query_output) {
  const std::string text = text::repair_utf8(query_output);
  std::optional<std::string> folder;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = vesk::text::trim_white_space(raw);
    if (!line.starts_with("strDataDir")) return true;
    // The first such line decides, whatever it holds.
    constexpr std::string_view marker = "REG_SZ";
    const auto first = line.find(marker);
    if (first != std::string_view::npos) {
      std::string_view rest = line.substr(first + marker.size());
      rest = rest.substr(0, rest.find(marker));
      if (const auto value = vesk::text::trim_white_space(rest); !value.empty()) folder = std::string(value);
    }
    return false;
  });
  if (!folder) return std::nullopt;
  const fs::path conf = fs::path(*folder) / "bitcoin.conf";
  // With an error code instead of an exception, a folder that is gone or cannot be reached counts
  // as no result, and node_datadir goes on to APPDATA.
  std::error_code ec;
  if (const auto status = fs::status(conf, ec); ec || !fs::exists(status)) return std::nullopt;
  return path_text(conf);
}

std::string node_datadir() { return node_datadir(system_node_dir_sources()); }

std::string node_datadir(const NodeDirSources& sources) {
  const auto env = [&](const char* name) { return sources.env ? sources.env(name) : std::nullopt; };

  // Taken as it stands, without a look at whether the file exists; a value that is not valid UTF-8
  // is passed over for the next source.
  if (auto conf = env("VESKS_NODE_CONF"); conf && text::is_valid_utf8(*conf)) return *conf;
  if (sources.run_capture) {
    if (auto output = sources.run_capture(registry_query_command())) {
      if (auto path = registry_conf_path(*output)) return *path;
    }
  }
  // Unlike the registry step, this one does not ask whether the file exists, so HOME is consulted
  // only when APPDATA is unset.
  if (auto appdata = env("APPDATA")) return path_text(fs::path(*appdata) / "Bitcoin Cash Node" / "bitcoin.conf");
  if (auto home = env("HOME")) return path_text(fs::path(*home) / ".bitcoin" / "bitcoin.conf");
  return "bitcoin.conf";
}

// Splits at the first equals sign, so "rpcpassword=a=b" gives "a=b". A line "#rpcport=1" has the
// key "#rpcport" and does not match "rpcport". A key with nothing after the sign gives an empty
// string, not nothing.
std::optional<std::string> conf_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for_each_line(text, [&](std::string_view line) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return true;
    if (vesk::text::trim_white_space(line.substr(0, eq)) != key) return true;
    found = std::string(vesk::text::trim_white_space(line.substr(eq + 1)));
    return false;
  });
  return found;
}

http_client::ClientOptions node_client_options() {
  using namespace std::chrono_literals;
  http_client::ClientOptions options;
  options.timeouts.connect = 5s;
  options.timeouts.total = 120s;
  return options;
}

std::expected<NodeConfig, std::string> node_config(const std::string& conf_path,
                                                   http_client::ClientOptions client_options) {
  auto text = read_text<std::string>(conf_path);
  if (!text) return std::unexpected("cannot read " + text::repair_utf8(conf_path) + ": " + text.error());

  const std::string port = conf_value(*text, "rpcport").value_or("8332");
  NodeCredentials credentials;
  auto user = conf_value(*text, "rpcuser");
  auto password = conf_value(*text, "rpcpassword");
  // Both must be present; a user without a password, or the reverse, falls back to the cookie.
  if (user && password) {
    credentials = UserPass{std::move(*user), vesk::SecureString(password->begin(), password->end())};
    vesk::secure_wipe(password->data(), password->size());
  } else {
    const fs::path conf(conf_path);
    // A bare "bitcoin.conf" passes and gives ".cookie" in the working directory; an empty path or
    // a bare root names no file and is refused.
    if (conf.empty() || !conf.has_relative_path()) return std::unexpected("cannot locate the node datadir for cookie auth");
    credentials = Cookie{path_text(conf.parent_path() / ".cookie")};
  }
  // conf_value handed out copies, so nothing still points into the text when it is wiped.
  vesk::secure_wipe(text->data(), text->size());

  return NodeConfig{"http://127.0.0.1:" + port, std::move(credentials), http_client::Client(std::move(client_options))};
}

std::expected<UserPass, std::string> rpc_credentials(const NodeCredentials& credentials) {
  if (const auto* up = std::get_if<UserPass>(&credentials)) return *up;
  const auto& cookie = std::get<Cookie>(credentials);
  auto text = read_text<vesk::SecureString>(cookie.path);
  if (!text) {
    return std::unexpected("no RPC credentials in bitcoin.conf and no cookie at " + cookie.path +
                           " \u2014 is the node running?");
  }
  // A view into `text`, which must stay alive until both halves are copied. The first colon
  // divides them: "name:ab:c" gives the user "name" and the password "ab:c".
  const std::string_view content = vesk::text::trim_white_space(text->view());
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("the node's .cookie file is malformed"));
  const std::string_view secret = content.substr(colon + 1);
  return UserPass{std::string(content.substr(0, colon)), vesk::SecureString(secret.begin(), secret.end())};
}

}  // namespace dozez::chain
