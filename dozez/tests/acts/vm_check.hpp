#pragma once
// The independent check of every transaction an act test saw built: libauth's virtual machine
// with the May-2026 rules (dozez/tests/acts/vm, installed by scripts/install-deps), run once over
// all of them on the machine's Node.js. Each input's source output is resolved from the coins the
// test registered and the outputs of the transactions seen before it. Beyond verifying, every
// transaction pays at least one satoshi per byte of its own size, and no OP_RETURN script is
// longer than 223 bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/generous_wait.hpp"
#include "support/temp_dir.hpp"
#include "vesk/bytes.hpp"
#include "vesk/hex.hpp"

namespace dozez::testing {

inline constexpr std::size_t kMaxOpReturnScript = 223;

struct VmVerdict {
  std::string txid;
  bool ok = false;
  std::string error;
  std::uint64_t size = 0;
  std::int64_t fee = 0;
  std::vector<std::size_t> op_return_sizes;
};

class VmCheck {
 public:
  // A coin from outside the test's transactions (a funding coin), with its locking script.
  void coin(const std::string& txid, std::uint32_t vout, std::uint64_t value, vesk::ByteView locking) {
    std::lock_guard lock(mutex_);
    coins_.push_back({{"txid", txid}, {"vout", vout}, {"value", value}, {"lockingBytecode", vesk::hex::encode(locking)}});
  }
  // A transaction an act built; the same bytes seen twice count once.
  void seen(vesk::ByteView raw) {
    std::lock_guard lock(mutex_);
    std::string hex = vesk::hex::encode(raw);
    for (const auto& t : transactions_) {
      if (t == hex) return;
    }
    transactions_.push_back(std::move(hex));
  }
  // The transactions seen, in order.
  std::vector<vesk::Bytes> transactions() const {
    std::lock_guard lock(mutex_);
    std::vector<vesk::Bytes> out;
    for (const auto& hex : transactions_) out.push_back(*vesk::hex::decode(hex));
    return out;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return transactions_.size();
  }

  // One verdict per transaction seen, in order; a harness failure fails the test and gives none.
  std::vector<VmVerdict> run() const {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(DOZEZ_TEST_DATA).parent_path() / "acts" / "vm";
    if (!fs::exists(dir / "node_modules" / "@bitauth" / "libauth" / "package.json")) {
      ADD_FAILURE() << "the npm package @bitauth/libauth is missing from " << dir << ": run scripts/install-deps";
      return {};
    }
    TempDir tmp;
    {
      std::lock_guard lock(mutex_);
      write_text(tmp.path() / "request.json",
                 nlohmann::json{{"coins", coins_}, {"transactions", transactions_}}.dump());
    }
    auto out = platform::FileHandle::open_append(tmp.path() / "stdout");
    auto err = platform::FileHandle::open_append(tmp.path() / "stderr");
    if (!out || !err) {
      ADD_FAILURE() << "cannot open the VM check's output files";
      return {};
    }
    platform::SpawnOptions spawn;
    spawn.program = "node";
    spawn.args = {(dir / "verify.mjs").string(), (tmp.path() / "request.json").string()};
    spawn.out = platform::Stdio::to(std::move(*out));
    spawn.err = platform::Stdio::to(std::move(*err));
    auto child = platform::spawn(std::move(spawn));
    if (!child) {
      ADD_FAILURE() << "cannot start node: " << child.error();
      return {};
    }
    const auto status = child->wait_for(kGenerousWait);
    if (!status) {
      (void)child->kill();
      child->wait();
      ADD_FAILURE() << "the VM check took more than " << kGenerousWait.count() << " s";
      return {};
    }
    if (!status->success()) {
      ADD_FAILURE() << "the VM check failed: " << read_text(tmp.path() / "stderr");
      return {};
    }
    std::vector<VmVerdict> verdicts;
    std::istringstream lines(read_text(tmp.path() / "stdout"));
    for (std::string line; std::getline(lines, line);) {
      const auto row = nlohmann::json::parse(line);
      VmVerdict v;
      v.txid = row.at("txid").get<std::string>();
      v.ok = row.at("ok").get<bool>();
      if (row.at("error").is_string()) v.error = row.at("error").get<std::string>();
      v.size = row.at("size").get<std::uint64_t>();
      if (row.at("fee").is_number()) v.fee = row.at("fee").get<std::int64_t>();
      v.op_return_sizes = row.at("opReturnSizes").get<std::vector<std::size_t>>();
      verdicts.push_back(std::move(v));
    }
    return verdicts;
  }

  // Runs the check and fails the test for every transaction that does not verify, pays less
  // than its size or carries an OP_RETURN over the limit. The verdicts, for further checks.
  std::vector<VmVerdict> expect_all_valid() const {
    auto verdicts = run();
    EXPECT_EQ(verdicts.size(), count());
    for (const auto& v : verdicts) {
      EXPECT_TRUE(v.ok) << v.txid << ": " << v.error;
      EXPECT_GE(v.fee, static_cast<std::int64_t>(v.size)) << v.txid << " pays less than its size";
      std::size_t data = 0;
      for (std::size_t s : v.op_return_sizes) data += s;
      EXPECT_LE(data, kMaxOpReturnScript) << v.txid << ": its OP_RETURN scripts";
    }
    return verdicts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> coins_;
  std::vector<std::string> transactions_;
};

}  // namespace dozez::testing
