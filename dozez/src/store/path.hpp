#pragma once
// Names that come from outside (Vesk ids, voice ids, archive entry names) become one path
// component only after this check, so nothing outside its folder is ever touched.
#include <string_view>

namespace dozez::store {

// True for a plain file or folder name: not empty, at most 255 bytes, not "." or "..", and no
// '/', '\\', NUL or other control character, none of the characters Windows refuses in names
// (< > : " | ? *), and no trailing dot or space (Windows would strip them).
bool is_safe_component(std::string_view name);

}  // namespace dozez::store
