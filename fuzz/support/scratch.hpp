#pragma once
// For targets whose parser reads a file or writes a tree: a folder of this process's own under
// the temporary folder, made at first use and removed with everything in it at exit, and whole
// file reads and writes.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace fuzz {

const std::filesystem::path& scratch_folder();

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file with `bytes`; stops the run when it cannot.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace fuzz
