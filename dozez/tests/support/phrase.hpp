#pragma once
// The recovery phrase of all-zero entropy: valid, and its keys are in the published BIP-39 and
// BIP-32 vectors.
#include <string>

namespace dozez::testing {

inline const std::string kTestPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "abandon art";

}  // namespace dozez::testing
