#pragma once
// Hex text for what the node and Electrum servers hand around. Plain lower-case hex of bytes in
// the order given is vesk::hex::encode (the daemon's hex_encode); these are the two other forms.
#include <cstddef>
#include <string>
#include <string_view>

#include <vesk/bytes.hpp>

namespace dozez::node {

// Block and transaction hashes are kept in wire order and shown from the last byte to the first:
// appends that display form, two lower-case digits a byte. Nothing for no bytes.
void hex_reversed_into(std::string& out, vesk::ByteView bytes);
std::string hex_reversed(vesk::ByteView bytes);

// The characters coded by the hex pairs first .. end-1 of `hex` (pair k is the characters 2k and
// 2k+1), one per pair that is a hex number of either case; other pairs are skipped, and pairs past
// the text's end are not read. A code of 128 or more is U+0080..U+00FF, written as UTF-8.
// `end` is exclusive: a four-letter code such as a badge id in an NFT commitment is pairs 0 to 4.
std::string hex_to_chars(std::string_view hex, std::size_t first, std::size_t end);

}  // namespace dozez::node
