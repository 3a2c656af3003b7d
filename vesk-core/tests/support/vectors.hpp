#pragma once
// Test inputs shared by the core tests: hexadecimal literals and the vector files under tests/data.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/bytes.hpp"
#include "vesk/hex.hpp"
#include "vesk/tx.hpp"

namespace vesk_test {

// The bytes of a hexadecimal literal; a bad literal fails the test and reads as no bytes.
inline vesk::Bytes unhex(std::string_view s) {
  auto b = vesk::hex::decode(s);
  if (!b) ADD_FAILURE() << "bad hex in test: " << s;
  return b.value_or(vesk::Bytes{});
}

// 32 bytes of `b`.
inline vesk::ByteArray<32> filled(std::uint8_t b) {
  vesk::ByteArray<32> a;
  a.fill(b);
  return a;
}

// A transaction id of 32 bytes of `b`.
inline vesk::tx::Txid filled_txid(std::uint8_t b) { return vesk::tx::Txid(filled(b)); }

// Whitespace-separated fields of every line of tests/data/`name` that is neither blank nor a
// comment.
inline std::vector<std::vector<std::string>> read_vectors(const std::string& name) {
  std::ifstream in(std::string(VESK_TEST_DATA) + "/" + name);
  EXPECT_TRUE(in) << "missing test data " << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    if (!row.empty()) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vesk_test
