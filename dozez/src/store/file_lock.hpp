#pragma once
// One process-wide mutex per shared file, for its read-modify-write cycles (the daemon
// settings file, the registry). Different spellings of one path (relative, "a/../b") share a
// mutex. Held only for the file work itself: never across a network call, a timer or a spawn.
// Lock order: these are leaf locks. While one is held, no other file's mutex is taken; only the
// console's own lock may be (a line about the file).
#include <filesystem>
#include <mutex>

namespace dozez::store {

std::mutex& file_mutex(const std::filesystem::path& file);

}  // namespace dozez::store
